import { describe, expect, it } from 'vitest';
import { isServerAddress, keyNeedsHttps, keyUsable, settingsProblem } from '../src/engineSettings';
import { DEFAULT_SETTINGS, type Settings } from '../src/types';

describe('transcription server address', () => {
  it.each<[string, boolean, boolean]>([
    // address, usable, a key would need https
    ['https://api.example.com/v1/audio/transcriptions', true, false],
    ['http://192.168.1.20:9000/v1/audio/transcriptions', true, true],
    ['http://speech.example.com', true, true],
    ['http://localhost:8080/v1/audio/transcriptions', true, false],
    ['http://127.0.0.53:8080', true, false],
    ['http://[::1]:8080', true, false],
    ['http://localhost.example.com', true, true],
    ['ftp://example.com', false, false],
    ['api.example.com/v1', false, false],
    ['', false, false],
  ])('%s', (address, usable, needsHttps) => {
    expect(isServerAddress(address)).toBe(usable);
    expect(keyNeedsHttps(address)).toBe(needsHttps);
  });
});

describe('transcription server key', () => {
  it.each<[string, string, boolean]>([
    ['a key', 'sk-test-5f3a9c1e', true],
    ['4096 bytes', 'k'.repeat(4096), true],
    ['4097 bytes', 'k'.repeat(4097), false],
    ['letters beyond ASCII', 'sk-Grüße', true],
    ['a header after CR LF', 'sk-one\r\nX-Injected: yes', false],
    ['a tab', 'sk-\tone', false],
    ['DEL', 'sk-\u007f', false],
    ['a C1 control', 'sk-\u0085one', false],
    ['a line separator', 'sk-\u2028one', false],
    ['nothing', '', false],
  ])('%s', (_what, key, usable) => {
    expect(keyUsable(key)).toBe(usable);
  });
});

describe('settings the app refuses', () => {
  const server = (extra: Partial<Settings>): Settings => ({
    ...DEFAULT_SETTINGS,
    local_engine: 'server',
    server_url: 'https://api.example.com',
    ...extra,
  });
  it.each<[string, Settings, boolean, string | null]>([
    ['the defaults', DEFAULT_SETTINGS, false, null],
    ['no address, built-in engine', { ...DEFAULT_SETTINGS, server_url: 'nonsense' }, true, null],
    ['a server', server({}), true, null],
    ['a server without an address', server({ server_url: '' }), false, 'serverAddressInvalid'],
    ['a blank model', server({ server_model: '  ' }), false, 'serverModelInvalid'],
    ['a model of 101 characters', server({ server_model: 'm'.repeat(101) }), false, 'serverModelInvalid'],
    ['a stored key over http', server({ server_url: 'http://10.0.0.2' }), true, 'serverKeyNeedsHttps'],
    ['no key over http', server({ server_url: 'http://10.0.0.2' }), false, null],
    ['whisper with a hub model', { ...DEFAULT_SETTINGS, local_engine: 'whisper' }, false, null],
    ['whisper with a folder', { ...DEFAULT_SETTINGS, local_model: '/opt/models/whisper-small' }, false, null],
    ['a model id that climbs folders', { ...DEFAULT_SETTINGS, local_model: 'openai/../x' }, false, 'localModelInvalid'],
    ['a folder from home', { ...DEFAULT_SETTINGS, local_model: '~/whisper' }, false, 'localModelInvalid'],
    ['no model', { ...DEFAULT_SETTINGS, local_model: '' }, false, 'localModelInvalid'],
    ['an empty entry', { ...DEFAULT_SETTINGS, vocabulary: [''] }, false, 'vocabularyLimit'],
    ['a rule that is not one', { ...DEFAULT_SETTINGS, replacements: [null as never] }, false, 'replacementsLimit'],
  ])('%s', (_what, settings, keyStored, problem) => {
    expect(settingsProblem(settings, keyStored)).toBe(problem);
  });

  const tidy = (extra: Partial<Settings>): Settings => ({
    ...DEFAULT_SETTINGS,
    tidy: true,
    tidy_url: 'http://127.0.0.1:8080/v1/chat/completions',
    tidy_model: 'llama3.2',
    ...extra,
  });
  it.each<[string, Settings, boolean, string | null]>([
    ['tidying with a model on this computer', tidy({}), true, null],
    ['tidying off ignores a half-typed address', { ...DEFAULT_SETTINGS, tidy_url: 'localhost' }, false, null],
    ['tidying without an address', tidy({ tidy_url: '' }), false, 'tidyAddressInvalid'],
    ['tidying without a model', tidy({ tidy_model: ' ' }), false, 'tidyModelInvalid'],
    ['an instruction of 501 characters', tidy({ tidy_instruction: 'x'.repeat(501) }), false, 'tidyInstructionLimit'],
    ['a wait of 11 s', tidy({ tidy_timeout_seconds: 11 }), false, 'tidyTimeoutInvalid'],
    ['a stored key over http to another machine', tidy({ tidy_url: 'http://models.example.com/v1' }), true, 'tidyKeyNeedsHttps'],
    ['no key over http to another machine', tidy({ tidy_url: 'http://models.example.com/v1' }), false, null],
  ])('%s', (_what, settings, tidyKeyStored, problem) => {
    expect(settingsProblem(settings, false, tidyKeyStored)).toBe(problem);
  });
});

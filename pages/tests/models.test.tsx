import { afterEach, describe, expect, it } from 'vitest';
import { FakeCore, button, choose, click, connected, fill, hasButton, mount, settle, text, type Mounted } from './harness';
import { applyModelState, modelRows, progressLine, secondsLeft } from '../src/speechModels';
import { textsFor } from '../src/texts';
import type { Settings, Snapshot, SpeechModel } from '../src/types';

let mounted: Mounted | undefined;
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
});

const MB = 1_000_000;

function model(id: string, name: string, state: string, extra: Partial<SpeechModel> = {}): SpeechModel {
  return { id, name, size_bytes: 290 * MB, languages: 'all', state, downloaded_bytes: 0, total_bytes: 290 * MB, bytes_per_second: 0, message: '', ...extra };
}

describe('model figures', () => {
  it('says bytes, rate and time left in the page language, as far as they are known', () => {
    const downloading = model('openai/whisper-base', 'Base', 'downloading', { downloaded_bytes: 120 * MB, bytes_per_second: 5 * MB });
    expect(progressLine(downloading, textsFor('en'))).toBe('120 MB of 290 MB · 5.0 MB/s · about 34 s left');
    expect(progressLine(downloading, textsFor('de'))).toBe('120 MB von 290 MB · 5,0 MB/s · noch etwa 34 s');
    expect(progressLine({ ...downloading, bytes_per_second: 100_000 }, textsFor('en'))).toBe(
      '120 MB of 290 MB · 0.1 MB/s · about 29 min left',
    );
    // No rate yet: no time left either.
    expect(progressLine({ ...downloading, bytes_per_second: 0 }, textsFor('en'))).toBe('120 MB of 290 MB');
    expect(secondsLeft({ ...downloading, total_bytes: 0, size_bytes: 0 })).toBeNull();
  });

  it('keeps a chosen model outside the list visible and ignores events it cannot read', () => {
    expect(modelRows(null, 'distil-whisper/distil-small.en').map((m) => m.id).at(-1)).toBe('distil-whisper/distil-small.en');
    expect(modelRows(null, '/home/me/whisper')).toHaveLength(6);
    const list = [model('openai/whisper-base', 'Base', 'absent')];
    for (const junk of [null, 'ready', { id: 7, state: 'ready' }, { id: 'openai/whisper-base' }])
      expect(applyModelState(list, junk)).toBe(list);
    expect(applyModelState(list, { id: 'openai/whisper-base', state: 'damaged', message: 'The downloaded model.safetensors of openai/whisper-base is damaged; try again later.' })![0]).toMatchObject({
      state: 'damaged',
      downloaded_bytes: 0,
      total_bytes: 290 * MB,
    });
  });
});

function whisperCore(models: SpeechModel[], settings: Partial<Settings> = {}) {
  const state: Snapshot = connected();
  state.settings = { ...state.settings, service: 'local', local_engine: 'whisper', ...settings };
  const core = new FakeCore(state);
  core.answers.get_local_service = () => ({ available: true });
  core.answers.list_models = () => structuredClone(models);
  core.answers.save_settings = (args) => args.settings;
  return core;
}

describe('the models of this computer', () => {
  it('lists each model with size, languages and state, and follows a download to ready', async () => {
    const core = whisperCore([
      model('openai/whisper-tiny.en', 'Tiny (English)', 'absent', { size_bytes: 151 * MB, languages: 'en' }),
      model('openai/whisper-base', 'Base', 'downloading', { downloaded_bytes: 29 * MB, bytes_per_second: 2 * MB }),
    ]);
    mounted = await mount(core);
    const root = mounted.root;
    expect(text(root)).toContain('Tiny (English)151 MB download · English only · Fastest here, rough words');
    expect(root.querySelector<HTMLInputElement>('#model-openai-whisper-base')!.checked).toBe(true);
    const bar = root.querySelector<HTMLProgressElement>('progress')!;
    expect(bar.getAttribute('aria-label')).toBe('Downloading: Base');
    expect([bar.value, bar.max]).toEqual([29 * MB, 290 * MB]);
    expect(text(root)).toContain('29 MB of 290 MB · 2.0 MB/s · about 3 min left');

    await core.emit('model-state', { id: 'openai/whisper-base', state: 'downloading', downloaded_bytes: 145 * MB, total_bytes: 290 * MB, bytes_per_second: 5 * MB, message: '' });
    expect(root.querySelector<HTMLProgressElement>('progress')!.value).toBe(145 * MB);
    await core.emit('model-state', { id: 'openai/whisper-base', state: 'ready', downloaded_bytes: 290 * MB, total_bytes: 290 * MB, bytes_per_second: 0, message: '' });
    expect(root.querySelector('progress')).toBeNull();
    expect(hasButton(root, 'Remove: Base')).toBe(true);
  });

  it('runs Download, Cancel, Download again and Remove, and a removal of the model in use switches the engine', async () => {
    const core = whisperCore([
      model('openai/whisper-tiny', 'Tiny', 'absent'),
      model('openai/whisper-base', 'Base', 'ready'),
      model('openai/whisper-small', 'Small', 'damaged', { message: 'The downloaded model.safetensors of openai/whisper-small is damaged; try again later.' }),
    ]);
    core.answers.download_model = (args) => model(args.id as string, 'Tiny', 'downloading');
    core.answers.remove_model = () => ({ switched_engine: true });
    mounted = await mount(core);
    const root = mounted.root;
    expect(text(root)).toContain('The downloaded model.safetensors of openai/whisper-small is damaged; try again later.');

    await click(button(root, 'Download: Tiny'));
    expect(core.called('download_model').map((c) => c.args)).toEqual([{ id: 'openai/whisper-tiny' }]);
    await click(button(root, 'Cancel'));
    expect(core.called('cancel_model_download').map((c) => c.args)).toEqual([{ id: 'openai/whisper-tiny' }]);
    expect(hasButton(root, 'Download: Tiny')).toBe(true);

    await click(button(root, 'Download again: Small'));
    expect(core.called('download_model').at(-1)?.args).toEqual({ id: 'openai/whisper-small' });

    await click(button(root, 'Remove: Base'));
    expect(core.called('remove_model').map((c) => c.args)).toEqual([{ id: 'openai/whisper-base' }]);
    expect(root.querySelector('.toast')?.textContent).toBe('Model removed. Dictation uses the light engine until you choose another model.');
    expect(root.querySelector<HTMLSelectElement>('#setting-engine')!.value).toBe('builtin');
  });

  it('shows a refused command in the notice and leaves the row as it was', async () => {
    const core = whisperCore([model('openai/whisper-tiny', 'Tiny', 'absent'), model('openai/whisper-base', 'Base', 'downloading')]);
    core.answers.download_model = () => {
      throw 'Another model is downloading. Wait for it or cancel it first.';
    };
    mounted = await mount(core);
    await click(button(mounted.root, 'Download: Tiny'));
    expect(text(mounted.root)).toContain('Another model is downloading. Wait for it or cancel it first.');
    expect(hasButton(mounted.root, 'Download: Tiny')).toBe(true);
  });

  it('takes a folder of the user’s own, checked for an absolute path and the model’s files when chosen, and the idle time', async () => {
    const core = whisperCore([model('openai/whisper-base', 'Base', 'ready')]);
    core.answers.check_model_folder = (args) =>
      args.path === '/home/me/models/whisper-small' ? null : { problem: 'missing', missing: ['vocab.json', 'merges.txt'] };
    mounted = await mount(core);
    const root = mounted.root;
    await click(root.querySelector<HTMLInputElement>('#model-folder-choice')!);
    const folder = root.querySelector<HTMLInputElement>('#setting-local-model')!;
    await fill(folder, 'models/whisper');
    folder.dispatchEvent(new Event('change', { bubbles: true }));
    await fill(folder, 'models/whisper');
    expect(text(root)).toContain('Enter the folder’s absolute path, starting with /.');
    await fill(folder, '/home/me/models/bert');
    folder.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(text(root)).toContain('This folder lacks vocab.json, merges.txt: choose one holding a Whisper model’s files');
    await fill(folder, '/home/me/models/whisper-small');
    folder.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(text(root)).not.toContain('Enter the folder’s absolute path');
    expect(text(root)).not.toContain('This folder lacks');
    expect(core.called('check_model_folder').map((c) => c.args.path)).toContain('/home/me/models/whisper-small');
    await choose(root.querySelector<HTMLSelectElement>('#setting-model-idle')!, '0');
    await click(button(root, 'Save preferences'));
    expect(core.called('save_settings')[0].args.settings).toMatchObject({
      local_model: '/home/me/models/whisper-small',
      model_idle_minutes: 0,
    });
  });

  it('says the models show once this computer is saved, without asking the other service', async () => {
    const core = whisperCore([], { service: 'talvira' });
    mounted = await mount(core);
    await choose(mounted.root.querySelector<HTMLSelectElement>('#setting-service')!, 'local');
    await choose(mounted.root.querySelector<HTMLSelectElement>('#setting-engine')!, 'whisper');
    expect(text(mounted.root)).toContain('Save with “This computer” chosen to see which models are on this computer.');
    expect(core.called('list_models')).toEqual([]);
    // The catalogue is shown meanwhile, without states or buttons.
    expect(mounted.root.querySelectorAll('.model-row')).toHaveLength(7);
    expect(hasButton(mounted.root, 'Download: Base')).toBe(false);
  });
});

describe('first use of this computer', () => {
  it('offers the default model at once with its size, and one button saves Whisper and starts the download', async () => {
    const core = whisperCore([], { service: 'talvira', local_engine: 'builtin', mode: 'hold' });
    core.answers.download_model = () => model('openai/whisper-base', 'Base', 'downloading');
    mounted = await mount(core);
    const root = mounted.root;
    expect(text(root)).not.toContain('Better words with Whisper');
    await choose(root.querySelector<HTMLSelectElement>('#setting-mode')!, 'toggle');
    await choose(root.querySelector<HTMLSelectElement>('#setting-service')!, 'local');
    expect(text(root)).toContain('Better words with Whisper');

    await click(button(root, 'Download Base (290 MB)'));
    expect(core.called('save_settings')[0].args.settings).toEqual({
      ...core.state.settings,
      service: 'local',
      local_engine: 'whisper',
      local_model: 'openai/whisper-base',
    });
    expect(core.called('download_model').map((c) => c.args)).toEqual([{ id: 'openai/whisper-base' }]);
    expect(text(root)).not.toContain('Better words with Whisper');
    // The mode change stays in the form, unsaved.
    expect(root.querySelector<HTMLSelectElement>('#setting-mode')!.value).toBe('toggle');
  });

  it('offers nothing once a model is ready or downloading, and offers it while none is', async () => {
    for (const [state, offered] of [['ready', false], ['downloading', false], ['absent', true], ['damaged', true]] as const) {
      const core = whisperCore([model('openai/whisper-base', 'Base', state)], { local_engine: 'builtin' });
      mounted = await mount(core);
      expect(text(mounted.root).includes('Better words with Whisper'), state).toBe(offered);
      mounted.unmount();
      mounted = undefined;
    }
  });
});

describe('the overlay while the light engine stands in', () => {
  it('says so for the dictation it was told of, and not for the next', async () => {
    const core = new FakeCore(connected({ dictation: { phase: 'connecting' } }));
    mounted = await mount(core, { overlay: true });
    await core.emit('engine-fallback', { model: 'openai/whisper-base', state: 'downloading' });
    await core.emit('dictation-state', { phase: 'recording', max_seconds: 120 });
    expect(text(mounted.root)).toContain('Light engine: the model is still downloading');
    await core.emit('dictation-state', { phase: 'connecting' });
    expect(text(mounted.root)).not.toContain('Light engine');
    await core.emit('engine-fallback', { model: 'openai/whisper-base', state: 'absent' });
    expect(text(mounted.root)).toContain('Light engine: the model is not ready');
  });
});

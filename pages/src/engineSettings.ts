// The rules for the settings of the service on this computer and the personal
// vocabulary: how the page reads and cleans what the user typed, and the checks it
// makes before sending anything. The app makes the same checks and has the last word;
// the preview core uses these to answer as the app does.

import type { TextKey } from './texts';
import type { Replacement, Settings } from './types';

export const MAX_ENTRIES = 500;
export const MAX_ENTRY_LENGTH = 64;
export const MAX_MODEL_LENGTH = 100;

/** Length in Unicode code points, as the app counts it. */
export function codePoints(text: string): number {
  return [...text].length;
}

/** The entries of the vocabulary text: one per line, trimmed, blank lines dropped. */
export function vocabularyLines(text: string): string[] {
  return text
    .split(/\r\n|\r|\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
}

/** The stored vocabulary as it came from the app; anything that is not a list of strings reads as none. */
export function storedVocabulary(settings: Partial<Settings> | null | undefined): string[] {
  const value = settings?.vocabulary;
  return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
}

/** The stored replacement rules; malformed rules are left out. */
export function storedReplacements(settings: Partial<Settings> | null | undefined): Replacement[] {
  const value = settings?.replacements;
  if (!Array.isArray(value)) return [];
  return value
    .filter((rule): rule is Replacement => !!rule && typeof rule.from === 'string' && typeof rule.to === 'string')
    .map(({ from, to }) => ({ from, to }));
}

/** The rules as they are saved: both sides trimmed, rows left completely empty dropped. */
export function cleanReplacements(rows: Replacement[]): Replacement[] {
  return rows
    .map((row) => ({ from: row.from.trim(), to: row.to.trim() }))
    .filter((row) => row.from !== '' || row.to !== '');
}

export function vocabularyFits(entries: readonly string[]): boolean {
  return (
    entries.length <= MAX_ENTRIES &&
    entries.every((entry) => typeof entry === 'string' && entry !== '' && codePoints(entry) <= MAX_ENTRY_LENGTH)
  );
}

/** Every rule needs the words to replace; an empty "to" removes them. */
export function replacementsFit(rules: readonly Replacement[]): boolean {
  return (
    rules.length <= MAX_ENTRIES &&
    rules.every(
      (rule) =>
        !!rule &&
        typeof rule.from === 'string' &&
        typeof rule.to === 'string' &&
        rule.from !== '' &&
        codePoints(rule.from) <= MAX_ENTRY_LENGTH &&
        codePoints(rule.to) <= MAX_ENTRY_LENGTH,
    )
  );
}

function parseAddress(address: string): URL | null {
  try {
    const url = new URL(address);
    return (url.protocol === 'https:' || url.protocol === 'http:') && url.hostname !== '' ? url : null;
  } catch {
    return null;
  }
}

/** An http(s) URL with a host. */
export function isServerAddress(address: string): boolean {
  return parseAddress(address) !== null;
}

/** localhost, 127.0.0.0/8 and ::1: a server on this computer. */
export function isLoopbackHost(hostname: string): boolean {
  const host = hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

/** A hub model id ("openai/whisper-base") or an absolute folder, as the app accepts them. */
export function isLocalModel(model: string): boolean {
  if (model.length === 0 || model.length > 4096) return false;
  if (model.startsWith('/')) return !/[\u0000-\u001f\u007f]/.test(model);
  const parts = model.split('/');
  return (
    parts.length === 2 &&
    parts.every((part) => part.length > 0 && part.length <= 96 && part !== '.' && part !== '..' && /^[A-Za-z0-9._-]+$/.test(part))
  );
}

export const MAX_KEY_BYTES = 4096;

/**
 * Whether a key (as it will be saved: without the white space around it) is one line the
 * server can get in a header: at most 4096 bytes of UTF-8 and no control character of any
 * kind, nor a line or paragraph separator. Anything else could become request headers.
 */
export function keyUsable(key: string): boolean {
  if (key === '' || /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/.test(key)) return false;
  return new TextEncoder().encode(key).length <= MAX_KEY_BYTES;
}

/** Whether an API key sent to this address would cross the network unencrypted. */
export function keyNeedsHttps(address: string): boolean {
  const url = parseAddress(address.trim());
  return url !== null && url.protocol === 'http:' && !isLoopbackHost(url.hostname);
}

export const MAX_TIDY_INSTRUCTION = 500;

/** The first thing the app would refuse in these settings, as the key of its sentence. */
export function settingsProblem(settings: Settings, keyStored: boolean, tidyKeyStored = false): TextKey | null {
  if (!Array.isArray(settings.vocabulary) || !vocabularyFits(settings.vocabulary)) return 'vocabularyLimit';
  if (!Array.isArray(settings.replacements) || !replacementsFit(settings.replacements)) return 'replacementsLimit';
  if (!isLocalModel(settings.local_model ?? '')) return 'localModelInvalid';
  const idle = settings.model_idle_minutes ?? 10;
  if (!Number.isInteger(idle) || idle < 0 || idle > 60) return 'modelIdleInvalid';
  if (settings.local_engine === 'server') {
    if (!isServerAddress(settings.server_url)) return 'serverAddressInvalid';
    const model = codePoints(settings.server_model.trim());
    if (model === 0 || model > MAX_MODEL_LENGTH) return 'serverModelInvalid';
    if (keyStored && keyNeedsHttps(settings.server_url)) return 'serverKeyNeedsHttps';
  }
  // As for the server: the address and model matter only while tidying is on.
  if (settings.tidy) {
    if (!isServerAddress(settings.tidy_url ?? '')) return 'tidyAddressInvalid';
    const model = codePoints((settings.tidy_model ?? '').trim());
    if (model === 0 || model > MAX_MODEL_LENGTH) return 'tidyModelInvalid';
  }
  if (codePoints(settings.tidy_instruction ?? '') > MAX_TIDY_INSTRUCTION) return 'tidyInstructionLimit';
  const wait = settings.tidy_timeout_seconds ?? 3;
  if (!Number.isInteger(wait) || wait < 1 || wait > 10) return 'tidyTimeoutInvalid';
  if (settings.tidy && tidyKeyStored && keyNeedsHttps(settings.tidy_url ?? '')) return 'tidyKeyNeedsHttps';
  return null;
}

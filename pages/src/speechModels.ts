// The Whisper models of the service on this computer as the settings show them: the
// catalogue the page knows before the service answers, the service's list kept current from
// "model-state" events, and the words for sizes, rates, time left and speed.

import type { TextKey, Texts } from './texts';
import type { ModelState, SpeechModel } from './types';

export const DEFAULT_MODEL = 'openai/whisper-base';

const MB = 1_000_000;

/** The models the service offers, in its order, with the sizes it uses until the hub tells it better. */
export const CATALOGUE: readonly SpeechModel[] = [
  { id: 'openai/whisper-tiny', name: 'Tiny', size_bytes: 151 * MB, languages: 'all', state: '' },
  { id: 'openai/whisper-tiny.en', name: 'Tiny (English)', size_bytes: 151 * MB, languages: 'en', state: '' },
  { id: 'openai/whisper-base', name: 'Base', size_bytes: 290 * MB, languages: 'all', state: '' },
  { id: 'openai/whisper-base.en', name: 'Base (English)', size_bytes: 290 * MB, languages: 'en', state: '' },
  { id: 'openai/whisper-small', name: 'Small', size_bytes: 967 * MB, languages: 'all', state: '' },
  { id: 'openai/whisper-small.en', name: 'Small (English)', size_bytes: 967 * MB, languages: 'en', state: '' },
];

function whole(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0;
}

/** The service's answer read defensively: entries without an id or a state are left out. */
export function readModels(answer: unknown): SpeechModel[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (model): model is SpeechModel =>
      !!model && typeof model === 'object' && typeof model.id === 'string' && typeof model.state === 'string',
  );
}

/**
 * The rows to show: the service's list when there is one, else the catalogue with no state;
 * a chosen hub model outside both is listed too, so the choice stays visible.
 */
export function modelRows(listed: SpeechModel[] | null, chosen: string): SpeechModel[] {
  const rows = listed && listed.length > 0 ? listed : CATALOGUE.map((model) => ({ ...model }));
  if (chosen !== '' && !chosen.startsWith('/') && !rows.some((model) => model.id === chosen))
    return [...rows, { id: chosen, name: chosen, state: '' }];
  return rows;
}

/** The list after a "model-state" event. */
export function applyModelState(models: SpeechModel[] | null, event: unknown): SpeechModel[] | null {
  if (!models || !event || typeof event !== 'object') return models;
  const next = event as Partial<ModelState>;
  if (typeof next.id !== 'string' || typeof next.state !== 'string') return models;
  return models.map((model) =>
    model.id === next.id
      ? {
          ...model,
          state: next.state as string,
          downloaded_bytes: whole(next.downloaded_bytes),
          total_bytes: whole(next.total_bytes) || model.total_bytes,
          bytes_per_second: whole(next.bytes_per_second),
          message: typeof next.message === 'string' ? next.message : '',
        }
      : model,
  );
}

/** The list with one entry replaced by the service's answer for it. */
export function withModel(models: SpeechModel[] | null, answer: unknown): SpeechModel[] | null {
  const [model] = readModels([answer]);
  if (!models || !model) return models;
  return models.map((entry) => (entry.id === model.id ? { ...entry, ...model } : entry));
}

/** Whether a model is ready or on its way: then the first-use offer has nothing to offer. */
export function hasUsableModel(models: SpeechModel[]): boolean {
  return models.some((model) => model.state === 'ready' || model.state === 'downloading');
}

/** Megabytes as the hub counts them (10^6 bytes). */
export function megabytes(bytes: number, language: string): string {
  const value = whole(bytes) / MB;
  const digits = value > 0 && value < 10 ? 1 : 0;
  return `${new Intl.NumberFormat(language, { maximumFractionDigits: digits, minimumFractionDigits: digits }).format(value)} MB`;
}

/** Whole seconds until the download ends at its current rate; null without a rate. */
export function secondsLeft(model: SpeechModel): number | null {
  const rate = whole(model.bytes_per_second);
  const total = whole(model.total_bytes) || whole(model.size_bytes);
  if (rate === 0 || total === 0) return null;
  return Math.max(0, Math.ceil((total - whole(model.downloaded_bytes)) / rate));
}

/** "120 MB of 290 MB · 5.0 MB/s · about 34 s left", as far as it is known. */
export function progressLine(model: SpeechModel, texts: Texts): string {
  const { t, language } = texts;
  const total = whole(model.total_bytes) || whole(model.size_bytes);
  const parts = [
    t('modelProgress')
      .replace('{done}', megabytes(whole(model.downloaded_bytes), language))
      .replace('{total}', megabytes(total, language)),
  ];
  const rate = whole(model.bytes_per_second);
  if (rate > 0) {
    const perSecond = new Intl.NumberFormat(language, { maximumFractionDigits: 1, minimumFractionDigits: 1 }).format(rate / MB);
    parts.push(t('modelRate').replace('{rate}', perSecond));
  }
  const left = secondsLeft(model);
  if (left !== null) {
    parts.push(
      left < 60
        ? t('modelSecondsLeft').replace('{n}', String(left))
        : t('modelMinutesLeft').replace('{n}', String(Math.ceil(left / 60))),
    );
  }
  return parts.join(' · ');
}

/** A word on speed and accuracy on this computer: its size, and the processors it has. */
export function speedKey(id: string, processors: number): TextKey | null {
  const name = id.replace(/\.en$/, '');
  if (name === 'openai/whisper-tiny') return 'modelSpeedTiny';
  if (name === 'openai/whisper-base') return 'modelSpeedBase';
  if (name === 'openai/whisper-small') return processors >= 8 ? 'modelSpeedSmall' : 'modelSpeedSmallSlow';
  return null;
}

/** The text key of a model's state; none while the service has not said. */
export function stateKey(state: string): TextKey | null {
  switch (state) {
    case 'absent':
      return 'modelAbsent';
    case 'downloading':
      return 'modelDownloading';
    case 'ready':
      return 'modelReady';
    case 'damaged':
      return 'modelDamaged';
    default:
      return null;
  }
}

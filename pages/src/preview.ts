// The preview core: a simulated native core inside the page, used only when the
// page runs in a plain browser without the shell's bridge. It answers the same
// commands with the same sentences and sends the same events, so the interface
// can be tried and tested without a microphone, a sign-in or the service.

import type { Transport } from './types';
import { isWaitingForManualCopy } from './core';
import { keyNeedsHttps, keyUsable, settingsProblem } from './engineSettings';
import { en } from './texts';
import { CATALOGUE } from './speechModels';
import {
  DEFAULT_SETTINGS,
  type AccountState,
  type DictationState,
  type HistoryEntry,
  type Permissions,
  type Quota,
  type Settings,
  type ShortcutState,
  type Snapshot,
  type SpeechModel,
} from './types';

const SAMPLE_TEXT =
  'This is a preview dictation. In the app, your spoken words appear here and in the app you were typing in.';
// The same words as a dictation engine hears them, before a language model tidies them.
const SAMPLE_HEARD = SAMPLE_TEXT.toLowerCase().replace(/[.,]/g, '');
const MICROPHONE_FALLBACK = 'Open your system settings and allow microphone access for Talvira.';
const SETTINGS_KEYS = Object.keys(DEFAULT_SETTINGS) as (keyof Settings)[];

export interface PreviewCore extends Transport {
  /** The simulated core's state, for tests that need a particular starting point. */
  readonly state: Snapshot;
  /** The simulated history on this computer, newest first. */
  readonly history: HistoryEntry[];
  /** The simulated Whisper models of this computer. */
  readonly models: SpeechModel[];
  /** Sends an event to the page as the native core would. */
  emit(name: string, payload: unknown): void;
  /** Replaces the dictation state and sends it, as `publish_dictation_state` does. */
  publish(state: DictationState): void;
}

function clone<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

function detectPlatform(): string {
  const nav = typeof navigator !== 'undefined' ? navigator : undefined;
  const hint = `${nav?.platform ?? ''} ${nav?.userAgent ?? ''}`;
  return /Mac/i.test(hint) ? 'macos' : 'linux';
}

function sampleQuota(): Quota {
  const reset = new Date(Date.now() + 7 * 24 * 3600 * 1000);
  return {
    plan: 'free',
    total_included_seconds: 3600,
    used_seconds: 360,
    remaining_included_seconds: 3240,
    dictation_remaining_seconds: 3240,
    dictation_available: true,
    reset_at: reset.toISOString(),
  };
}

function isValidSettings(value: unknown): value is Settings {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !SETTINGS_KEYS.includes(key as keyof Settings))) return false;
  return SETTINGS_KEYS.every((key) => typeof record[key] === typeof DEFAULT_SETTINGS[key]);
}

export function createPreviewCore(): PreviewCore {
  const platform = detectPlatform();
  const state: Snapshot = {
    settings: { ...DEFAULT_SETTINGS },
    platform,
    wayland: false,
    version: '0.1.3',
    release_channel: 'preview',
    permissions: {
      microphone: 'unknown',
      insertion: platform === 'macos' ? 'not_granted' : 'available',
      clipboard: 'no_accessibility_permission',
      requesting: false,
    },
    account: { connected: false, connecting: false, quota: null, error: null },
    dictation: { phase: 'idle' },
    shortcut: { available: true, description: DEFAULT_SETTINGS.shortcut },
    last: null,
    pending: null,
    server_key_set: false,
    tidy_key_set: false,
  };
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let sequence = 0;
  let levelTimer: ReturnType<typeof setInterval> | undefined;
  let levelStep = 0;
  const history: HistoryEntry[] = [];
  let historySequence = 0;
  // The models of this computer: none downloaded. A download moves on a tenth every 300 ms.
  const models: SpeechModel[] = CATALOGUE.map((model) => ({
    ...model,
    state: 'absent',
    downloaded_bytes: 0,
    total_bytes: model.size_bytes,
    bytes_per_second: 0,
    message: '',
  }));
  let downloadTimer: ReturnType<typeof setInterval> | undefined;

  function emitModel(model: SpeechModel): void {
    emit('model-state', {
      id: model.id,
      state: model.state,
      downloaded_bytes: model.downloaded_bytes ?? 0,
      total_bytes: model.total_bytes ?? 0,
      bytes_per_second: model.bytes_per_second ?? 0,
      message: model.message ?? '',
    });
  }

  function findModel(args: Record<string, unknown>): SpeechModel {
    if (state.settings.service !== 'local')
      throw 'Choose This computer as the dictation service and save before managing its speech models.';
    const model = models.find((entry) => entry.id === args.id);
    if (!model) throw `The dictation service on this computer does not offer the model ${String(args.id)}.`;
    return model;
  }

  function stopDownload(model: SpeechModel): void {
    if (downloadTimer !== undefined) clearInterval(downloadTimer);
    downloadTimer = undefined;
    model.state = 'absent';
    model.downloaded_bytes = 0;
    model.bytes_per_second = 0;
    emitModel(model);
  }

  function emit(name: string, payload: unknown): void {
    const copy = clone(payload);
    // Events arrive after the command that caused them has answered, as from the shell.
    setTimeout(() => {
      for (const handler of [...(listeners.get(name) ?? [])]) handler(clone(copy));
    }, 0);
  }

  function emitAccount(): void {
    emit('account-state', state.account satisfies AccountState);
  }

  function stopLevels(): void {
    if (levelTimer !== undefined) clearInterval(levelTimer);
    levelTimer = undefined;
  }

  function publish(next: DictationState, heard?: string): void {
    state.dictation = clone(next);
    if (next.phase === 'success') state.last = clone(next);
    if (next.phase === 'success') keepInHistory(next, heard);
    if (next.phase !== 'recording') stopLevels();
    emit('dictation-state', next);
  }

  // A finished dictation goes into the history while the user keeps one.
  function keepInHistory(result: DictationState, heard?: string): void {
    if (!state.settings.history || typeof result.text !== 'string' || result.text === '') return;
    const delivery = result.delivery;
    const outcome = delivery?.inserted
      ? 'typed'
      : delivery?.copied
        ? 'copied'
        : ['manual_copy', 'manual_closed', 'recovered', 'ready'].includes(delivery?.message ?? 'ready')
          ? 'shown'
          : 'failed';
    historySequence += 1;
    history.unshift({
      id: `preview-history-${historySequence}`,
      text: result.text,
      time: new Date().toISOString(),
      duration_ms: typeof result.billed_seconds === 'number' ? result.billed_seconds * 1000 : 0,
      service: state.settings.service,
      outcome,
      ...(heard !== undefined && heard !== result.text ? { heard } : {}),
    });
  }

  function isActive(): boolean {
    return ['connecting', 'recording', 'uploading', 'transcribing'].includes(state.dictation.phase);
  }

  function publishPermissions(): Permissions {
    emit('permission-state', state.permissions);
    return clone(state.permissions);
  }

  function deliver(output: string) {
    switch (output) {
      case 'manual':
        return { inserted: false, copied: false, message: 'manual_copy' };
      case 'clipboard':
        return { inserted: false, copied: true, message: 'ready' };
      case 'both':
        return { inserted: true, copied: true, message: 'ready' };
      default:
        return { inserted: true, copied: false, message: 'ready' };
    }
  }

  function finishManualCopy(copied: boolean): void {
    if (state.last?.delivery) {
      if (copied) state.last.delivery.copied = true;
      else state.last.delivery.message = 'manual_closed';
    }
    publish({ phase: 'idle' });
  }

  function useQuota(seconds: number): void {
    const quota = state.account.quota;
    if (!quota) return;
    const remaining = Math.max(0, Number(quota.dictation_remaining_seconds ?? 0) - seconds);
    quota.dictation_remaining_seconds = remaining;
    quota.remaining_included_seconds = remaining;
    quota.used_seconds = Number(quota.used_seconds ?? 0) + seconds;
    emitAccount();
  }

  async function handle(name: string, args: Record<string, unknown>): Promise<unknown> {
    switch (name) {
      case 'get_state':
        return clone(state);
      case 'list_microphones':
        return ['Built-in Microphone'];
      case 'get_permissions':
        return publishPermissions();
      case 'request_microphone_permission':
        state.permissions.requesting = true;
        await new Promise((resolve) => setTimeout(resolve, 300));
        state.permissions.requesting = false;
        state.permissions.microphone = 'granted';
        return publishPermissions();
      case 'request_insertion_permission':
        if (isActive()) throw 'Finish your dictation before changing permissions.';
        state.permissions.insertion = 'granted';
        return publishPermissions();
      case 'request_shortcut_permission':
        state.shortcut = { available: true, description: state.settings.shortcut, wayland: state.wayland };
        emit('shortcut-state', state.shortcut satisfies ShortcutState);
        return null;
      case 'report_setup_event':
        if (args.event !== 'setup_viewed' && args.event !== 'setup_completed') throw 'Unsupported setup event.';
        return null;
      case 'start_login':
        if (state.account.connecting) throw 'Finish signing in in your browser first.';
        state.account = { ...state.account, connecting: true, error: null };
        emitAccount();
        setTimeout(() => {
          state.account = { connected: true, connecting: false, quota: sampleQuota(), error: null };
          emitAccount();
        }, 600);
        return null;
      case 'sign_out':
        state.account = { connected: false, connecting: false, quota: null, error: null };
        state.pending = null;
        state.last = null;
        emitAccount();
        publish({ phase: 'idle' });
        return null;
      case 'refresh_quota':
        if (!state.account.connected || !state.account.quota) throw 'Sign in to connect this computer.';
        emitAccount();
        return clone(state.account.quota);
      case 'save_settings': {
        if (!isValidSettings(args.settings)) throw 'save_settings: "settings" is not a valid settings object.';
        if (isActive()) throw 'Finish your dictation before changing settings.';
        const problem = settingsProblem(args.settings, state.server_key_set === true, state.tidy_key_set === true);
        if (problem) throw en[problem].replace(/’/g, "'");
        const pause = args.settings.stop_after_silence_seconds;
        if (!Number.isInteger(pause) || pause < 0 || pause > 10) throw en.silenceInvalid;
        if (![7, 30, 365].includes(args.settings.history_days)) throw 'Keep the history for 7, 30 or 365 days.';
        const previous = state.settings;
        state.settings = { ...clone(args.settings), wayland_shortcut_enabled: previous.wayland_shortcut_enabled };
        emit('settings-state', state.settings);
        if (state.settings.microphone !== previous.microphone) {
          state.permissions.microphone = 'unknown';
          publishPermissions();
        }
        state.shortcut = { available: true, description: state.settings.shortcut, wayland: state.wayland };
        emit('shortcut-state', state.shortcut);
        // Turning the history off deletes it.
        if (!state.settings.history) history.length = 0;
        return clone(state.settings);
      }
      case 'get_local_service':
        return { available: false };
      case 'set_server_key': {
        // Only whether there is a key is kept: the page never gets one back.
        if (typeof args.key !== 'string') throw 'set_server_key: "key" must be a string.';
        if (args.key !== '' && !keyUsable(args.key.trim())) throw en.serverKeyNotUsable;
        if (args.key !== '' && state.settings.local_engine === 'server' && keyNeedsHttps(state.settings.server_url))
          throw en.serverKeyNeedsHttps;
        state.server_key_set = args.key !== '';
        return null;
      }
      case 'set_tidy_key': {
        if (typeof args.key !== 'string') throw 'set_tidy_key: "key" must be a string.';
        if (args.key !== '' && !keyUsable(args.key.trim())) throw en.tidyKeyNotUsable.replace(/’/g, "'");
        if (args.key !== '' && state.settings.tidy && keyNeedsHttps(state.settings.tidy_url))
          throw en.tidyKeyNeedsHttps;
        state.tidy_key_set = args.key !== '';
        emit('tidy-key-state', state.tidy_key_set);
        return null;
      }
      case 'start_dictation':
        if (state.permissions.requesting) throw 'Finish microphone setup before starting a dictation.';
        if (isActive()) return null;
        if (isWaitingForManualCopy(state.dictation))
          throw 'Copy or close the current result before starting another dictation.';
        if (state.pending) throw 'Recover or discard the pending result before starting another recording.';
        if (!state.account.connected) throw 'Sign in to connect this computer.';
        sequence += 1;
        state.permissions.microphone = 'granted';
        publishPermissions();
        publish({ phase: 'recording', max_seconds: 120, request_id: `preview-${sequence}`, language: state.settings.language });
        {
          // The words heard so far arrive as the service on this computer sends them:
          // one more word every 400 ms while recording.
          const words = SAMPLE_TEXT.split(' ');
          let ticks = 0;
          levelTimer = setInterval(() => {
            levelStep += 1;
            ticks += 1;
            emit('audio-level', 0.12 + 0.1 * Math.abs(Math.sin(levelStep * 0.7)));
            if (ticks % 4 === 0 && ticks / 4 <= words.length)
              emit('dictation-partial', { text: words.slice(0, ticks / 4).join(' ') });
          }, 100);
        }
        return null;
      case 'stop_dictation':
        if (state.dictation.phase === 'recording') {
          const id = `preview-result-${sequence}`;
          publish({ phase: 'transcribing', id });
          setTimeout(() => {
            if (state.dictation.phase !== 'transcribing' || state.dictation.id !== id) return;
            // With tidying on, the words as heard are tidied into the sample text.
            publish(
              {
                phase: 'success',
                text: SAMPLE_TEXT,
                delivery: deliver(state.settings.output),
                billed_seconds: 6,
                id,
              },
              state.settings.tidy ? SAMPLE_HEARD : undefined,
            );
            useQuota(6);
          }, 900);
        }
        return null;
      case 'cancel_dictation':
        if (isActive()) publish({ phase: 'error', message: 'Recording cancelled. No audio time was used.' });
        return null;
      case 'clear_result':
        if (isActive()) throw 'Finish or cancel your dictation before clearing the result.';
        state.last = null;
        publish({ phase: 'idle' });
        return null;
      case 'copy_result': {
        const last = state.last;
        if (!last) throw 'There is no text to copy yet.';
        if (typeof args.resultId === 'string' && args.resultId !== last.id)
          throw 'The result changed. Copy the current text instead.';
        try {
          await navigator.clipboard?.writeText(typeof last.text === 'string' ? last.text : '');
        } catch {
          // A browser without clipboard access still shows the rest of the flow.
        }
        if (isWaitingForManualCopy(state.dictation) && state.dictation.id === last.id) finishManualCopy(true);
        return null;
      }
      case 'dismiss_overlay_result':
        if (isWaitingForManualCopy(state.dictation) && typeof args.resultId === 'string' && state.dictation.id === args.resultId) {
          finishManualCopy(false);
          return null;
        }
        throw 'This result is no longer waiting to be copied.';
      case 'recover_result': {
        if (!state.pending) throw 'There is no pending recording to recover.';
        if (isActive()) throw 'Finish your current dictation first.';
        const id = state.pending;
        publish({ phase: 'transcribing', id });
        await new Promise((resolve) => setTimeout(resolve, 600));
        state.pending = null;
        publish({
          phase: 'success',
          id,
          text: SAMPLE_TEXT,
          delivery: { inserted: false, copied: false, message: state.settings.output === 'manual' ? 'manual_copy' : 'recovered' },
          billed_seconds: 6,
        });
        return null;
      }
      case 'discard_result':
        state.pending = null;
        publish({ phase: 'idle' });
        return null;
      case 'open_page':
        if (args.page === 'plans' || args.page === 'privacy' || args.page === 'connections') return null;
        throw MICROPHONE_FALLBACK;
      case 'open_settings':
        emit('open-settings', null);
        return null;
      case 'set_shortcut_capture':
        if (typeof args.active !== 'boolean') throw 'set_shortcut_capture: "active" must be a boolean.';
        return null;
      case 'quit_app':
        return null;
      // The history: kept in memory, searched by every word of the query.
      case 'search_history': {
        if (typeof args.query !== 'string' || typeof args.limit !== 'number')
          throw 'search_history: "query" must be a string and "limit" a number.';
        if (!state.settings.history) return [];
        const words = args.query.toLowerCase().split(/\s+/).filter((word) => word !== '');
        const found = history.filter((entry) => words.every((word) => entry.text.toLowerCase().includes(word)));
        return clone(found.slice(0, Math.max(0, Math.floor(args.limit))));
      }
      case 'delete_history_entry': {
        if (typeof args.id !== 'string') throw 'delete_history_entry: "id" must be a string.';
        const index = history.findIndex((entry) => entry.id === args.id);
        if (index >= 0) history.splice(index, 1);
        return null;
      }
      case 'clear_history':
        history.length = 0;
        return null;
      case 'type_history_entry': {
        if (typeof args.id !== 'string') throw 'type_history_entry: "id" must be a string.';
        const entry = history.find((kept) => kept.id === args.id);
        if (!entry) throw 'This dictation is no longer in your history.';
        if (isActive()) throw 'Finish your dictation first.';
        if (state.settings.output !== 'insert') {
          try {
            await navigator.clipboard?.writeText(entry.text);
          } catch {
            // A browser without clipboard access still shows the rest of the flow.
          }
        }
        return null;
      }
      case 'list_models':
        if (state.settings.service !== 'local')
          throw 'Choose This computer as the dictation service and save before managing its speech models.';
        return clone(models);
      case 'download_model': {
        const model = findModel(args);
        if (model.state === 'downloading' || model.state === 'ready') return clone(model);
        if (models.some((other) => other.state === 'downloading'))
          throw 'Another model is downloading. Wait for it or cancel it first.';
        const total = model.total_bytes ?? 0;
        model.state = 'downloading';
        model.downloaded_bytes = 0;
        model.message = '';
        downloadTimer = setInterval(() => {
          model.bytes_per_second = total / 3;
          model.downloaded_bytes = Math.min(total, (model.downloaded_bytes ?? 0) + total / 10);
          if (model.downloaded_bytes >= total) {
            clearInterval(downloadTimer);
            downloadTimer = undefined;
            model.state = 'ready';
            model.bytes_per_second = 0;
          }
          emitModel(model);
        }, 300);
        return clone(model);
      }
      case 'cancel_model_download': {
        const model = findModel(args);
        if (model.state === 'downloading') stopDownload(model);
        return null;
      }
      case 'check_model_folder': {
        const path = String((args as { path: string }).path);
        if (!path.startsWith('/')) return { problem: 'not_absolute', missing: [] };
        return null;
      }
      case 'remove_model': {
        const model = findModel(args);
        const inUse = state.settings.local_engine === 'whisper' && state.settings.local_model === model.id;
        if (inUse && isActive()) throw 'Finish your dictation before removing the model it uses.';
        model.state = 'absent';
        model.downloaded_bytes = 0;
        emitModel(model);
        if (inUse) {
          state.settings = { ...state.settings, local_engine: 'builtin' };
          emit('settings-state', state.settings);
        }
        return { switched_engine: inUse };
      }
      default:
        throw `Unknown command "${name}".`;
    }
  }

  return {
    state,
    history,
    models,
    emit,
    publish,
    invoke(name, args) {
      return handle(name, (args ?? {}) as Record<string, unknown>);
    },
    listen(name, handler) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
}

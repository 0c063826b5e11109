// The typed bridge to the native core. The shell injects `window.talvira`
// before the page's scripts run; when it is missing (a plain browser) the
// commands go to the preview core inside the page instead.

import type { AccountState, DictationState, Permissions, Quota, Settings, ShortcutState, Snapshot } from './types';
import { createPreviewCore, type PreviewCore } from './preview';

/** One entry per command: its arguments and what it answers on success. */
export interface Commands {
  get_state: { args: Record<string, never>; result: Snapshot };
  list_microphones: { args: Record<string, never>; result: string[] };
  get_permissions: { args: Record<string, never>; result: Permissions };
  request_microphone_permission: { args: Record<string, never>; result: Permissions };
  request_insertion_permission: { args: Record<string, never>; result: Permissions };
  request_shortcut_permission: { args: Record<string, never>; result: null };
  report_setup_event: { args: { event: 'setup_viewed' | 'setup_completed' }; result: null };
  start_login: { args: Record<string, never>; result: null };
  sign_out: { args: Record<string, never>; result: null };
  refresh_quota: { args: Record<string, never>; result: Quota };
  save_settings: { args: { settings: Settings }; result: Settings };
  start_dictation: { args: Record<string, never>; result: null };
  stop_dictation: { args: Record<string, never>; result: null };
  cancel_dictation: { args: Record<string, never>; result: null };
  clear_result: { args: Record<string, never>; result: null };
  copy_result: { args: { resultId?: string | null }; result: null };
  dismiss_overlay_result: { args: { resultId: string }; result: null };
  recover_result: { args: Record<string, never>; result: unknown };
  discard_result: { args: Record<string, never>; result: unknown };
  open_page: { args: { page: 'microphone' | 'accessibility' | 'plans' | 'connections' | 'privacy' }; result: null };
  open_settings: { args: Record<string, never>; result: null };
  set_shortcut_capture: { args: { active: boolean }; result: null };
  quit_app: { args: Record<string, never>; result: null };
}

export type CommandName = keyof Commands;

/** The seven events and their payloads. */
export interface Events {
  'dictation-state': DictationState;
  'account-state': AccountState;
  'settings-state': Settings;
  'shortcut-state': ShortcutState;
  'permission-state': Permissions;
  'audio-level': number;
  'open-settings': null;
}

export type EventName = keyof Events;
export const EVENT_NAMES: EventName[] = [
  'dictation-state',
  'account-state',
  'settings-state',
  'shortcut-state',
  'permission-state',
  'audio-level',
  'open-settings',
];

/** The raw transport: the injected native object or the preview core. */
export interface Transport {
  invoke(name: string, args?: object): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    talvira?: Transport;
  }
}

export type ArgsParam<C extends CommandName> = {} extends Commands[C]['args']
  ? [args?: Commands[C]['args']]
  : [args: Commands[C]['args']];

export interface Bridge {
  /** True when no native shell is present and the preview core answers. */
  readonly preview: boolean;
  invoke<C extends CommandName>(name: C, ...args: ArgsParam<C>): Promise<Commands[C]['result']>;
  listen<E extends EventName>(name: E, handler: (payload: Events[E]) => void): () => void;
}

/** Turns a rejection from either transport into the sentence the page shows. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export function createBridge(transport: Transport, preview: boolean): Bridge {
  return {
    preview,
    invoke(name, ...rest) {
      const args = rest[0] ?? {};
      return transport.invoke(name, args) as Promise<never>;
    },
    listen(name, handler) {
      return transport.listen(name, handler as (payload: unknown) => void);
    },
  };
}

let shared: Bridge | undefined;

/** The bridge of this page: native when the shell injected one, else the preview core. */
export function getBridge(): Bridge {
  if (!shared) {
    const native = typeof window !== 'undefined' ? window.talvira : undefined;
    if (native) {
      shared = createBridge(native, false);
    } else {
      const core = createPreviewCore();
      // The simulated core is reachable from the console and from browser tests.
      (window as unknown as { talviraPreview: PreviewCore }).talviraPreview = core;
      shared = createBridge(core, true);
    }
  }
  return shared;
}

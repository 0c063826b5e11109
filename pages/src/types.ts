// The JSON shapes that travel between the pages and the native core. Every
// field the core may leave out is optional: the pages read defensively because
// the payloads are outside input.

export type Phase = 'idle' | 'connecting' | 'recording' | 'uploading' | 'transcribing' | 'success' | 'error';

export interface Settings {
  shortcut: string;
  mode: string;
  output: string;
  language: string;
  sounds: boolean;
  autostart: boolean;
  microphone: string;
  ui_language: string;
  wayland_shortcut_enabled: boolean;
}

export interface Delivery {
  inserted?: boolean;
  copied?: boolean;
  message?: string;
}

export interface DictationState {
  phase: Phase | string;
  message?: string;
  request_id?: string;
  max_seconds?: number;
  id?: string;
  text?: string;
  delivery?: Delivery;
  billed_seconds?: number | null;
}

export interface Quota {
  dictation_remaining_seconds?: number;
  remaining_included_seconds?: number;
  total_included_seconds?: number;
  used_seconds?: number;
  plan?: string;
  reset_at?: string;
  dictation_available?: boolean;
  [key: string]: unknown;
}

export interface AccountState {
  connected: boolean;
  connecting: boolean;
  quota: Quota | null;
  error: string | null;
}

export interface ShortcutState {
  available: boolean;
  description: string;
  wayland?: boolean;
}

export interface Permissions {
  microphone?: string;
  insertion?: string;
  clipboard?: string;
  requesting?: boolean;
}

export interface Snapshot {
  settings: Settings;
  platform: string;
  wayland: boolean;
  version: string;
  release_channel: string;
  permissions: Permissions;
  account: AccountState;
  dictation: DictationState;
  shortcut: ShortcutState;
  last: DictationState | null;
  pending: string | null;
}

export const DEFAULT_SETTINGS: Settings = {
  shortcut: 'Control+Alt+Space',
  mode: 'hold',
  output: 'insert',
  language: 'auto',
  sounds: true,
  autostart: false,
  microphone: '',
  ui_language: 'auto',
  wayland_shortcut_enabled: false,
};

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
  /** "talvira" (the hosted service) or "local" (the service on this computer). */
  service: string;
  /** The engine of the service on this computer: "builtin" (light, offline, English), "whisper" or "server". */
  local_engine: string;
  /** The Whisper model: a hub model id or an absolute folder, for the engine "whisper". */
  local_model: string;
  /** Minutes without a dictation before the service drops the loaded model; 0 keeps it loaded. */
  model_idle_minutes: number;
  /** The transcription server's address, for the engine "server". */
  server_url: string;
  server_model: string;
  /** Words and phrases for the engine to listen for (the service on this computer only). */
  vocabulary: string[];
  /** Applied by the app to every transcript: whole words, regardless of case. */
  replacements: Replacement[];
  /** After speech, this many seconds of silence end a toggle or remote recording; 0 = never. */
  stop_after_silence_seconds: number;
  /** Keep finished dictations in a history on this computer. */
  history: boolean;
  /** How long history entries are kept: 7, 30 or 365 days. */
  history_days: number;
  /** Pause playing media players while a dictation runs. */
  pause_media: boolean;
  /** Tidy the transcript with the user's own language model (chat completions). */
  tidy: boolean;
  tidy_url: string;
  tidy_model: string;
  /** The user's own instruction for the model, at most 500 characters. */
  tidy_instruction: string;
  /** Seconds to wait for the tidied words (1–10) before the words go as transcribed. */
  tidy_timeout_seconds: number;
}

export interface Replacement {
  from: string;
  to: string;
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
  /** While recording: the speaking language the dictation runs with ("auto" or a code). */
  language?: string;
  /** On success: why the words are as transcribed although tidying is on. */
  tidy_problem?: string;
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
  /** Wayland: how the shortcut reaches the app, once known. */
  desktop?: 'portal' | 'gnome' | 'command';
  /** The command the desktop runs ("gnome", "command"). */
  command?: string;
  /** GNOME: whether the keyboard repeats held keys (without it "hold" cannot be seen). */
  key_repeat?: boolean;
  /** GNOME: our entry is in GNOME's custom shortcuts. */
  added?: boolean;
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
  /** Whether an API key for the transcription server is stored; the key itself never reaches the pages. */
  server_key_set?: boolean;
  /** Whether a key for the tidying language model is stored; never the key. */
  tidy_key_set?: boolean;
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
  service: 'talvira',
  local_engine: 'builtin',
  local_model: 'openai/whisper-base',
  model_idle_minutes: 10,
  server_url: '',
  server_model: 'whisper-1',
  vocabulary: [],
  replacements: [],
  stop_after_silence_seconds: 0,
  history: false,
  history_days: 30,
  pause_media: true,
  tidy: false,
  tidy_url: '',
  tidy_model: '',
  tidy_instruction: '',
  tidy_timeout_seconds: 3,
};

// The bridge between the pages and the native core, shared by the bridge, the page
// core and the preview core.

/** One entry per command: its arguments and what it answers on success. */
export interface Commands {
  get_state: { args: Record<string, never>; result: Snapshot };
  list_microphones: { args: Record<string, never>; result: string[] };
  get_permissions: { args: Record<string, never>; result: Permissions };
  request_microphone_permission: { args: Record<string, never>; result: Permissions };
  request_insertion_permission: { args: Record<string, never>; result: Permissions };
  request_shortcut_permission: { args: Record<string, never>; result: null };
  add_gnome_shortcut: { args: Record<string, never>; result: null };
  remove_gnome_shortcut: { args: Record<string, never>; result: null };
  report_setup_event: { args: { event: 'setup_viewed' | 'setup_completed' }; result: null };
  start_login: { args: Record<string, never>; result: null };
  sign_out: { args: Record<string, never>; result: null };
  refresh_quota: { args: Record<string, never>; result: Quota };
  save_settings: { args: { settings: Settings }; result: Settings };
  get_local_service: { args: Record<string, never>; result: { available: boolean } };
  /** Stores the transcription server's API key in the system keyring; an empty key removes it. */
  set_server_key: { args: { key: string }; result: unknown };
  /** Stores the tidying language model's key in the system keyring; an empty key removes it. */
  set_tidy_key: { args: { key: string }; result: unknown };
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
  /** Newest first; an empty query lists the newest. Empty while the history is off. */
  search_history: { args: { query: string; limit: number }; result: HistoryEntry[] };
  delete_history_entry: { args: { id: string }; result: null };
  clear_history: { args: Record<string, never>; result: null };
  /** Delivers the entry's text again, like a result. */
  type_history_entry: { args: { id: string }; result: null };
  /** The Whisper models of the service on this computer (which must be the saved choice). */
  list_models: { args: Record<string, never>; result: SpeechModel[] };
  /** Starts the model's download, or joins the one under way. */
  download_model: { args: { id: string }; result: SpeechModel };
  cancel_model_download: { args: { id: string }; result: null };
  /** Removing the model in use switches the settings to the light engine. */
  remove_model: { args: { id: string }; result: { switched_engine: boolean } };
  /** A folder of the user's own: null when it holds a Whisper model, else what is wrong. */
  check_model_folder: { args: { path: string }; result: ModelFolderProblem | null };
}

export interface ModelFolderProblem {
  problem: 'not_absolute' | 'no_folder' | 'missing' | 'not_whisper';
  /** The model's files the folder lacks, for "missing". */
  missing: string[];
}

/** A Whisper model of the service on this computer and where it stands. */
export interface SpeechModel {
  id: string;
  name?: string;
  size_bytes?: number;
  /** "all" or "en". */
  languages?: string;
  /** "absent", "downloading", "ready" or "damaged". */
  state: string;
  downloaded_bytes?: number;
  total_bytes?: number;
  bytes_per_second?: number;
  /** The last failure of this model's download, one sentence; empty when none. */
  message?: string;
}

/** A model's state as the app sends it while downloads run. */
export interface ModelState {
  id: string;
  state: string;
  downloaded_bytes: number;
  total_bytes: number;
  bytes_per_second: number;
  message: string;
}

/** One finished dictation kept in the history. */
export interface HistoryEntry {
  id: string;
  text: string;
  /** RFC 3339. */
  time: string;
  duration_ms: number;
  service: string;
  outcome: string;
  /** The words as transcribed, when a language model tidied them into `text`. */
  heard?: string;
}

export type CommandName = keyof Commands;

/** The events and their payloads. */
export interface Events {
  'dictation-state': DictationState;
  'account-state': AccountState;
  'settings-state': Settings;
  'shortcut-state': ShortcutState;
  'permission-state': Permissions;
  'audio-level': number;
  'open-settings': null;
  /** A request from another program (talvira-desktop --start, …) was refused: the sentence. */
  'request-refused': string;
  /** Whether an API key for the transcription server is stored (never the key). */
  'server-key-state': boolean;
  /** Whether a key for the tidying language model is stored (never the key). */
  'tidy-key-state': boolean;
  /** The words recognised so far while recording; provisional, never typed or copied. */
  'dictation-partial': { text: string };
  /** A model's download moved on or ended. */
  'model-state': ModelState;
  /** This dictation is written by the light engine because the chosen model is not ready. */
  'engine-fallback': { model: string; state: string };
  /** The history on this computer could not be used or was set aside: the sentence. */
  'history-state': { problem: string };
}

export type EventName = keyof Events;

/** The raw transport: the injected native object or the preview core. */
export interface Transport {
  invoke(name: string, args?: object): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): () => void;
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

import { DEFAULT_SETTINGS, type Snapshot } from '../src/types';

/** A signed-out Linux snapshot, changed by `extra`. */
export function snapshot(extra: Partial<Snapshot> = {}): Snapshot {
  return {
    settings: { ...DEFAULT_SETTINGS },
    platform: 'linux',
    wayland: false,
    version: '0.1.3',
    release_channel: 'preview',
    permissions: { microphone: 'unknown', insertion: 'available', clipboard: 'no_accessibility_permission', requesting: false },
    account: { connected: false, connecting: false, quota: null, error: null },
    dictation: { phase: 'idle' },
    shortcut: { available: true, description: 'Control+Alt+Space' },
    last: null,
    pending: null,
    ...extra,
  };
}

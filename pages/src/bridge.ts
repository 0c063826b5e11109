// The typed bridge to the native core. The shell injects `window.talvira`
// before the page's scripts run; when it is missing (a plain browser) the
// commands go to the preview core inside the page instead.

import type { Bridge, EventName, Transport } from './types';
import { createPreviewCore, type PreviewCore } from './preview';

export type { ArgsParam, Bridge, CommandName, Commands, EventName, Events, Transport } from './types';

export const EVENT_NAMES: EventName[] = [
  'dictation-state',
  'account-state',
  'settings-state',
  'shortcut-state',
  'permission-state',
  'audio-level',
  'open-settings',
  'request-refused',
  'server-key-state',
  'tidy-key-state',
  'dictation-partial',
  'model-state',
  'engine-fallback',
];

declare global {
  interface Window {
    talvira?: Transport;
  }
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

// The page core shared by the main window and the overlay: the snapshot kept
// current from events, the working settings, the page error, the toast, busy,
// the audio level and the recording clock, the button routine and the timers.

import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { EVENT_NAMES, errorText, type ArgsParam, type Bridge, type CommandName, type Commands, type EventName, type Events } from './bridge';
import {
  START_FAILED_TEXT,
  applyEvent,
  derive,
  recordingSecondsSince,
  reloadsSnapshot,
  type Derived,
} from './core';
import { pageLanguage, textsFor, type Texts } from './texts';
import { NO_WORDS, wordsAfterPartial, wordsAfterState, type LiveWords } from './overlay/liveWords';
import type { Permissions, Settings, Snapshot } from './types';

export const RECORDING_TICK_MS = 200;
export const QUOTA_REFRESH_MS = 30_000;
export const TOAST_MS = 2_600;

/** What the button routine hands back: the command's answer on success, nothing on failure. */
export type Outcome<T> = { value: T } | null;

/** What `attempt` hands back: the command's answer, or the sentence of its failure. */
export type Attempt<T> = { value: T; error?: undefined } | { error: string };

type ArgsOf<C extends CommandName> = ArgsParam<C>;

export interface PageCore {
  readonly bridge: Bridge;
  readonly overlay: boolean;
  readonly snapshot: Snapshot | null;
  readonly working: Settings | null;
  readonly pageError: string;
  readonly toast: string;
  readonly busy: boolean;
  readonly audioLevel: number;
  readonly recordingSeconds: number;
  readonly held: boolean;
  /** The words heard so far in the running dictation; followed by the overlay only. */
  readonly liveWords: LiveWords;
  /** The running dictation is written by the light engine while the chosen model is not ready (overlay only). */
  readonly engineNote: Events['engine-fallback'] | null;
  readonly derived: Derived;
  readonly texts: Texts;
  /** Runs a command for a button: clears the page error, sets busy, reports a failure in the notice. */
  run<C extends CommandName>(name: C, ...args: ArgsOf<C>): Promise<Outcome<Commands[C]['result']>>;
  /** Runs a command like `run`, but hands a failure back to the caller instead of the notice. */
  attempt<C extends CommandName>(name: C, ...args: ArgsOf<C>): Promise<Attempt<Commands[C]['result']>>;
  /** Shows a sentence in the notice, as a failed command would. */
  reportError(text: string): void;
  /** Starts a dictation unless a guard forbids it; true when the core accepted the start. */
  startDictation(): Promise<boolean>;
  /** Sends `get_state` and takes its answer as the snapshot; failures leave the page as it was. */
  reloadSnapshot(): Promise<void>;
  setHeld(held: boolean): void;
  /** The held flag as it is now, for pointer and key handlers that run between renders. */
  isHeld(): boolean;
  setWorking(update: (current: Settings) => Settings): void;
  setSnapshot(update: (current: Snapshot) => Snapshot): void;
  showToast(text: string): void;
  /** The main page's reaction to `open-settings`. */
  onOpenSettings(handler: (() => void) | null): void;
}

export interface PageCoreOptions {
  overlay: boolean;
  browserLanguage?: string;
}

function isNonEmptyObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length > 0;
}

function isSnapshot(value: unknown): value is Snapshot {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

export function usePageCore(bridge: Bridge, options: PageCoreOptions): PageCore {
  const { overlay } = options;
  const [snapshot, setSnapshotState] = useState<Snapshot | null>(null);
  const [working, setWorkingState] = useState<Settings | null>(null);
  const [pageError, setPageError] = useState('');
  const [toast, setToast] = useState('');
  const [busyCount, setBusyCount] = useState(0);
  const [audioLevel, setAudioLevel] = useState(0);
  const [recordingSeconds, setRecordingSeconds] = useState(0);
  const [held, setHeldState] = useState(false);
  const [liveWords, setLiveWords] = useState<LiveWords>(NO_WORDS);
  const [engineNote, setEngineNote] = useState<Events['engine-fallback'] | null>(null);

  const openSettingsHandler = useRef<(() => void) | null>(null);
  const heldRef = useRef(false);
  const modeRef = useRef('hold');
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  const busy = busyCount > 0;
  const derived = useMemo(() => derive(snapshot, pageError, busy), [snapshot, pageError, busy]);
  const language = pageLanguage(working?.ui_language ?? snapshot?.settings?.ui_language, options.browserLanguage);
  const texts = useMemo(() => textsFor(language), [language]);
  modeRef.current = working?.mode ?? snapshot?.settings?.mode ?? 'hold';

  /** A new snapshot; the working settings are filled from the first one only. */
  const adoptSnapshot = useCallback((next: unknown) => {
    if (!mounted.current || !isSnapshot(next)) return;
    setSnapshotState(next);
    setWorkingState((current) => current ?? (next.settings ? { ...next.settings } : null));
    if (overlay) setLiveWords((words) => wordsAfterState(words, next.dictation));
  }, [overlay]);

  const reloadSnapshot = useCallback(async () => {
    try {
      adoptSnapshot(await bridge.invoke('get_state'));
    } catch {
      // A background reload that fails leaves the page as it was.
    }
  }, [bridge, adoptSnapshot]);

  // Start-up: subscribe to every event first, then ask for the snapshot.
  useEffect(() => {
    mounted.current = true;
    const unsubscribers: (() => void)[] = [];
    const handle = <E extends EventName>(name: E, payload: Events[E]) => {
      if (!mounted.current) return;
      switch (name) {
        case 'audio-level': {
          const level = Number(payload);
          setAudioLevel(Number.isFinite(level) && level > 0 ? level : 0);
          return;
        }
        case 'open-settings':
          openSettingsHandler.current?.();
          return;
        case 'request-refused':
          // Shown where a refused recording button shows its sentence.
          if (!overlay && typeof payload === 'string' && payload !== '') setPageError(payload);
          return;
        case 'settings-state':
          if (overlay && isNonEmptyObject(payload)) setWorkingState({ ...(payload as unknown as Settings) });
          break;
        case 'dictation-state': {
          const phase = (payload as Events['dictation-state'] | null)?.phase;
          if (overlay) setLiveWords((words) => wordsAfterState(words, payload as Events['dictation-state']));
          // The note belongs to one dictation: a new one, or the end, takes it away.
          if (overlay && (phase === 'connecting' || phase === 'idle')) setEngineNote(null);
          break;
        }
        case 'engine-fallback': {
          const note = payload as Events['engine-fallback'] | null;
          if (overlay && note && typeof note.model === 'string' && typeof note.state === 'string') setEngineNote(note);
          return;
        }
        case 'model-state':
          // Followed by the settings' model list itself.
          return;
        case 'dictation-partial':
          // Only the overlay shows the words; the main window does not repaint for them.
          if (overlay) setLiveWords((words) => wordsAfterPartial(words, payload));
          return;
      }
      setSnapshotState((current) => applyEvent(current, name, payload));
      if (name === 'dictation-state' && reloadsSnapshot(payload as Events['dictation-state'])) void reloadSnapshot();
    };
    try {
      for (const name of EVENT_NAMES) unsubscribers.push(bridge.listen(name, (payload) => handle(name, payload)));
    } catch {
      setPageError(START_FAILED_TEXT);
      return () => unsubscribers.forEach((off) => off());
    }
    bridge.invoke('get_state').then(adoptSnapshot, () => {
      if (mounted.current) setPageError(START_FAILED_TEXT);
    });
    return () => {
      mounted.current = false;
      unsubscribers.forEach((off) => off());
    };
  }, [bridge, overlay, adoptSnapshot, reloadSnapshot]);

  const run = useCallback(
    async <C extends CommandName>(name: C, ...args: ArgsOf<C>): Promise<Outcome<Commands[C]['result']>> => {
      setPageError('');
      setBusyCount((count) => count + 1);
      try {
        const invoke = bridge.invoke as (command: string, commandArgs?: object) => Promise<Commands[C]['result']>;
        const value = await invoke(name, args[0]);
        if (name === 'clear_result' && mounted.current) {
          setSnapshotState((current) => (current ? { ...current, last: null } : current));
        }
        return { value };
      } catch (error) {
        if (mounted.current) setPageError(errorText(error));
        return null;
      } finally {
        if (mounted.current) setBusyCount((count) => count - 1);
      }
    },
    [bridge],
  ) as PageCore['run'];

  const attempt = useCallback(
    async <C extends CommandName>(name: C, ...args: ArgsOf<C>): Promise<Attempt<Commands[C]['result']>> => {
      setBusyCount((count) => count + 1);
      try {
        const invoke = bridge.invoke as (command: string, commandArgs?: object) => Promise<Commands[C]['result']>;
        return { value: await invoke(name, args[0]) };
      } catch (error) {
        return { error: errorText(error) };
      } finally {
        if (mounted.current) setBusyCount((count) => count - 1);
      }
    },
    [bridge],
  ) as PageCore['attempt'];

  const reportError = useCallback((text: string) => {
    if (mounted.current) setPageError(text);
  }, []);

  const derivedRef = useRef(derived);
  derivedRef.current = derived;
  const busyRef = useRef(busy);
  busyRef.current = busy;

  const startDictation = useCallback(async () => {
    const d = derivedRef.current;
    if (busyRef.current || d.active || d.waitingForManualCopy || !d.connected || d.microphoneBlocked) return false;
    return (await run('start_dictation')) !== null;
  }, [run]);

  // The recording clock runs only while the phase is "recording".
  const recording = derived.phase === 'recording';
  useEffect(() => {
    if (!recording) {
      setRecordingSeconds(0);
      setAudioLevel(0);
      return;
    }
    const since = Date.now();
    setRecordingSeconds(0);
    const timer = setInterval(() => setRecordingSeconds(recordingSecondsSince(since, Date.now())), RECORDING_TICK_MS);
    return () => clearInterval(timer);
  }, [recording]);

  // The allowance is refreshed every 30 s while connected (main window only).
  const connected = derived.connected;
  useEffect(() => {
    if (overlay || !connected) return;
    const timer = setInterval(() => {
      bridge.invoke('refresh_quota').catch(() => undefined);
    }, QUOTA_REFRESH_MS);
    return () => clearInterval(timer);
  }, [bridge, overlay, connected]);

  // Permissions are checked again whenever the main window comes back.
  useEffect(() => {
    if (overlay) return;
    const refresh = () => {
      bridge.invoke('get_permissions').then(
        (permissions) => {
          if (mounted.current && isNonEmptyObject(permissions)) {
            setSnapshotState((current) => (current ? { ...current, permissions: permissions as Permissions } : current));
          }
        },
        () => undefined,
      );
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') refresh();
    };
    // Losing the focus while the record button is held ends the hold.
    const onBlur = () => {
      if (heldRef.current && modeRef.current === 'hold') {
        heldRef.current = false;
        setHeldState(false);
        bridge.invoke('stop_dictation').catch(() => undefined);
      }
    };
    window.addEventListener('focus', refresh);
    window.addEventListener('blur', onBlur);
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      window.removeEventListener('focus', refresh);
      window.removeEventListener('blur', onBlur);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [bridge, overlay]);

  const showToast = useCallback((text: string) => {
    if (toastTimer.current !== undefined) clearTimeout(toastTimer.current);
    setToast(text);
    toastTimer.current = setTimeout(() => {
      toastTimer.current = undefined;
      if (mounted.current) setToast('');
    }, TOAST_MS);
  }, []);
  useEffect(() => () => clearTimeout(toastTimer.current), []);

  const setHeld = useCallback((value: boolean) => {
    heldRef.current = value;
    setHeldState(value);
  }, []);

  const setWorking = useCallback((update: (current: Settings) => Settings) => {
    setWorkingState((current) => (current ? update(current) : current));
  }, []);

  const setSnapshot = useCallback((update: (current: Snapshot) => Snapshot) => {
    setSnapshotState((current) => (current ? update(current) : current));
  }, []);

  const onOpenSettings = useCallback((handler: (() => void) | null) => {
    openSettingsHandler.current = handler;
  }, []);

  return {
    bridge,
    overlay,
    snapshot,
    working,
    pageError,
    toast,
    busy,
    audioLevel,
    recordingSeconds,
    held,
    liveWords,
    engineNote,
    derived,
    texts,
    run,
    attempt,
    reportError,
    startDictation,
    reloadSnapshot,
    setHeld,
    isHeld: () => heldRef.current,
    setWorking,
    setSnapshot,
    showToast,
    onOpenSettings,
  };
}

export const PageCoreContext = createContext<PageCore | null>(null);

export function usePage(): PageCore {
  const core = useContext(PageCoreContext);
  if (!core) throw new Error('The page core is missing.');
  return core;
}

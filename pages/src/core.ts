// The page core's rules as plain functions: what the page derives from the
// snapshot, how events change it and how values are written. Both windows use
// them through the page-core hook; the tests call them directly.

import type { EventName, Events } from './types';
import type { DictationState, Permissions, Quota, Settings, Snapshot } from './types';

export const ACTIVE_PHASES = ['connecting', 'recording', 'uploading', 'transcribing'];
export const LOADING_TEXT = 'Opening Talvira…';
export const START_FAILED_TEXT = 'Could not start the app. Close and reopen Talvira.';

export function phaseOf(snapshot: Snapshot | null): string {
  const phase = snapshot?.dictation?.phase;
  return typeof phase === 'string' ? phase : 'idle';
}

export function isActivePhase(phase: string): boolean {
  return ACTIVE_PHASES.includes(phase);
}

// On Wayland, the delivery messages of a result that was to be typed and was not.
const NOT_TYPED_ON_WAYLAND = ['clipboard_required', 'insertion_failed', 'late_result', 'clipboard_failed'];

/**
 * A result waiting in the overlay to be copied or closed: one of the output mode
 * "manual", and on Wayland one that was not typed in full (even when it is on the
 * clipboard too).
 */
export function isWaitingForManualCopy(state: DictationState | null | undefined, wayland = false): boolean {
  if (!state || state.phase !== 'success' || typeof state.text !== 'string' || state.text === '') return false;
  const message = state.delivery?.message;
  if (message === 'manual_copy') return state.delivery?.copied !== true;
  return wayland && state.delivery?.inserted !== true && typeof message === 'string' && NOT_TYPED_ON_WAYLAND.includes(message);
}

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function remainingSeconds(quota: Quota | null | undefined): number {
  if (!quota || typeof quota !== 'object') return 0;
  if (isNumber(quota.dictation_remaining_seconds)) return quota.dictation_remaining_seconds;
  if (isNumber(quota.remaining_included_seconds)) return quota.remaining_included_seconds;
  return 0;
}

export function hasQuota(snapshot: Snapshot | null): boolean {
  const quota = snapshot?.account?.quota;
  return !!quota && typeof quota === 'object';
}

/** Whether dictation goes to the service on this computer rather than the hosted one. */
export function usesLocalService(snapshot: Snapshot | null): boolean {
  return snapshot?.settings?.service === 'local';
}

/**
 * Whether the account has an audio allowance to show and to run out of: the hosted
 * service's quota has one, the service on this computer has none (its quota only
 * says whether dictation is available).
 */
export function hasAllowance(snapshot: Snapshot | null): boolean {
  return hasQuota(snapshot) && !usesLocalService(snapshot);
}

export function allowanceUsedUp(snapshot: Snapshot | null): boolean {
  return hasAllowance(snapshot) && remainingSeconds(snapshot!.account.quota) < 1;
}

export function microphoneBlocked(platform: string | undefined, permissions: Permissions | undefined): boolean {
  const microphone = typeof permissions?.microphone === 'string' ? permissions.microphone : 'unknown';
  if (platform === 'macos') return microphone !== 'granted';
  return microphone === 'denied' || microphone === 'restricted' || microphone === 'unavailable';
}

/** Everything the page shows that follows from the snapshot and the page's own state. */
export interface Derived {
  phase: string;
  active: boolean;
  connected: boolean;
  /** Dictation runs on the service on this computer: no plan and no allowance. */
  localService: boolean;
  waitingForManualCopy: boolean;
  /** The allowance's remaining seconds; 0 without an allowance (see `hasAllowance`). */
  remainingSeconds: number;
  allowanceUsedUp: boolean;
  pendingShown: boolean;
  microphoneBlocked: boolean;
  canRecord: boolean;
  noticeText: string;
  stateLabelKey: string;
}

export function derive(snapshot: Snapshot | null, pageError: string, busy: boolean): Derived {
  const phase = phaseOf(snapshot);
  const active = isActivePhase(phase);
  const connected = snapshot?.account?.connected === true;
  const waiting = isWaitingForManualCopy(snapshot?.dictation, snapshot?.wayland === true);
  const localService = usesLocalService(snapshot);
  const usedUp = allowanceUsedUp(snapshot);
  const hasPending = snapshot?.pending !== null && snapshot?.pending !== undefined;
  const blocked = microphoneBlocked(snapshot?.platform, snapshot?.permissions);
  return {
    phase,
    active,
    connected,
    localService,
    waitingForManualCopy: waiting,
    remainingSeconds: hasAllowance(snapshot) ? remainingSeconds(snapshot!.account.quota) : 0,
    allowanceUsedUp: usedUp,
    pendingShown: hasPending && !active,
    microphoneBlocked: blocked,
    canRecord: connected && !usedUp && !hasPending && !waiting && !busy && !blocked,
    noticeText: noticeText(snapshot, pageError),
    stateLabelKey: stateLabelKey(phase),
  };
}

export function noticeText(snapshot: Snapshot | null, pageError: string): string {
  if (pageError) return pageError;
  const accountError = snapshot?.account?.error;
  if (typeof accountError === 'string' && accountError) return accountError;
  if (phaseOf(snapshot) === 'error') {
    const message = snapshot?.dictation?.message;
    return typeof message === 'string' ? message : '';
  }
  return '';
}

export function stateLabelKey(phase: string): string {
  if (phase === 'error') return 'errorTitle';
  return ['idle', 'connecting', 'recording', 'uploading', 'transcribing', 'success'].includes(phase) ? phase : 'idle';
}

export interface NoticeButtons {
  permission: boolean;
  accessibility: boolean;
  refresh: boolean;
}

export function noticeButtons(text: string, platform: string | undefined, connected: boolean): NoticeButtons {
  const lower = text.toLowerCase();
  return {
    permission: lower.includes('microphone') || lower.includes('input device'),
    accessibility: platform === 'macos' && (lower.includes('accessibility') || lower.includes('text insertion')),
    refresh: connected,
  };
}

/** "1h 5m" from 60 minutes on, "42m" below; never negative. */
export function formatRemaining(seconds: number): string {
  const minutes = Math.max(0, Math.floor((Number.isFinite(seconds) ? seconds : 0) / 60));
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${minutes % 60}m`;
  return `${minutes}m`;
}

/** The reset date as day and abbreviated month in the page language, empty without one. */
export function formatResetDate(resetAt: unknown, language: string): string {
  if (typeof resetAt !== 'string' || !resetAt) return '';
  const date = new Date(resetAt);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(language === 'de' ? 'de-DE' : 'en-GB', { day: 'numeric', month: 'short' }).format(date);
}

export function planKey(quota: Quota | null | undefined): string | null {
  const plan = quota?.plan;
  return plan === 'free' || plan === 'premium' || plan === 'api' ? plan : null;
}

export function allowancePercent(quota: Quota | null | undefined): number {
  const total = isNumber(quota?.total_included_seconds) && quota!.total_included_seconds! > 0 ? quota!.total_included_seconds! : 1;
  return Math.min(100, Math.max(0, (remainingSeconds(quota) / total) * 100));
}

export const METER_BARS = 29;

/** The bar heights of the level meter in pixels. */
export function meterHeights(level: number, active: boolean): number[] {
  const strength = Math.min(1, 4 * Math.max(0, Number.isFinite(level) ? level : 0));
  return Array.from({ length: METER_BARS }, (_, i) =>
    active ? 5 + strength * (12 + 28 * Math.abs(Math.sin(1.7 * i))) : 5,
  );
}

const CAP_NAMES: Record<string, string> = { Control: 'Ctrl', Command: '⌘', Shift: '⇧' };

export function shortcutCaps(shortcut: string): string[] {
  return shortcut
    .split('+')
    .filter((token) => token !== '')
    .map((token) => CAP_NAMES[token] ?? token);
}

export function deliveryTextKey(delivery: DictationState['delivery']): string {
  if (delivery?.inserted === true) return 'inserted';
  if (delivery?.copied === true) return 'clipboardDone';
  return typeof delivery?.message === 'string' && delivery.message ? delivery.message : 'ready';
}

/** A whole-second count of a recording that started at `since`. */
export function recordingSecondsSince(since: number, now: number): number {
  return Math.max(0, Math.floor((now - since) / 1000));
}

/**
 * The effect of one event on the page's copy of the snapshot. Before the first
 * snapshot exists nothing changes. Returns the new snapshot (or the same one).
 */
export function applyEvent<E extends EventName>(snapshot: Snapshot | null, name: E, payload: Events[E]): Snapshot | null {
  if (!snapshot) return snapshot;
  switch (name) {
    case 'account-state': {
      const account = payload as Events['account-state'];
      if (!account || typeof account !== 'object') return snapshot;
      return { ...snapshot, account, last: account.connected === false ? null : snapshot.last };
    }
    case 'shortcut-state':
      return payload && typeof payload === 'object' ? { ...snapshot, shortcut: payload as Events['shortcut-state'] } : snapshot;
    case 'dictation-state': {
      const dictation = payload as Events['dictation-state'];
      if (!dictation || typeof dictation !== 'object') return snapshot;
      return { ...snapshot, dictation, last: dictation.phase === 'success' ? dictation : snapshot.last };
    }
    case 'permission-state':
      return payload && typeof payload === 'object' ? { ...snapshot, permissions: payload as Permissions } : snapshot;
    case 'settings-state':
      return payload && typeof payload === 'object' ? { ...snapshot, settings: payload as Settings } : snapshot;
    case 'server-key-state':
      return typeof payload === 'boolean' ? { ...snapshot, server_key_set: payload } : snapshot;
    case 'tidy-key-state':
      return typeof payload === 'boolean' ? { ...snapshot, tidy_key_set: payload } : snapshot;
    default:
      return snapshot;
  }
}

/** Whether a `dictation-state` payload makes the page reload the whole snapshot. */
export function reloadsSnapshot(state: DictationState | null | undefined): boolean {
  const phase = state?.phase;
  return phase === 'success' || phase === 'error' || phase === 'idle';
}

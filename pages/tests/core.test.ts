import { describe, expect, it } from 'vitest';
import {
  allowancePercent,
  applyEvent,
  derive,
  deliveryTextKey,
  formatRemaining,
  formatResetDate,
  meterHeights,
  microphoneBlocked,
  noticeButtons,
  shortcutCaps,
  stateLabelKey,
} from '../src/core';
import type { Snapshot } from '../src/types';
import { snapshot } from './fixtures';

describe('formatRemaining', () => {
  it.each([
    [59, '0m'],
    [0.5, '0m'],
    [60, '1m'],
    [2520, '42m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [3700, '1h 1m'],
    [3900, '1h 5m'],
    [-30, '0m'],
    [Number.NaN, '0m'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatRemaining(seconds)).toBe(text);
  });
});

describe('derived values', () => {
  const connected = (quota: Record<string, unknown> | null, extra: Partial<Snapshot> = {}) =>
    snapshot({ account: { connected: true, connecting: false, quota, error: null }, ...extra });

  it('keeps recording possible with 59 s left and blocks it below one second', () => {
    const fiftyNine = derive(connected({ dictation_remaining_seconds: 59 }), '', false);
    expect(fiftyNine.allowanceUsedUp).toBe(false);
    expect(fiftyNine.canRecord).toBe(true);
    expect(formatRemaining(fiftyNine.remainingSeconds)).toBe('0m');

    const half = derive(connected({ dictation_remaining_seconds: 0.5 }), '', false);
    expect(half.allowanceUsedUp).toBe(true);
    expect(half.canRecord).toBe(false);
  });

  it('reads the remaining time from the first field present', () => {
    expect(derive(connected({ remaining_included_seconds: 120 }), '', false).remainingSeconds).toBe(120);
    expect(derive(connected({ dictation_remaining_seconds: 5, remaining_included_seconds: 120 }), '', false).remainingSeconds).toBe(5);
    // A quota without either field counts as used up; no quota at all does not.
    expect(derive(connected({ plan: 'free' }), '', false).allowanceUsedUp).toBe(true);
    expect(derive(connected(null), '', false).allowanceUsedUp).toBe(false);
  });

  it.each<[string, Record<string, unknown>, boolean]>([
    ['talvira', { dictation_available: true }, true],
    ['local', { dictation_available: true }, false],
    ['local', { plan: 'free', dictation_remaining_seconds: 0 }, false],
  ])('with the %s service and quota %j the allowance is used up: %s', (service, quota, usedUp) => {
    const s = connected(quota);
    const d = derive({ ...s, settings: { ...s.settings, service } }, '', false);
    expect(d.localService).toBe(service === 'local');
    expect(d.allowanceUsedUp).toBe(usedUp);
    expect(d.canRecord).toBe(!usedUp);
  });

  it.each<[string, Partial<Snapshot>, boolean]>([
    ['connected and ready', {}, false],
    ['a pending result', { pending: 'abc' }, true],
    ['a result waiting for manual copy', { dictation: { phase: 'success', text: 'hi', id: 'r1', delivery: { inserted: false, copied: false, message: 'manual_copy' } } }, true],
    ['a copied manual result', { dictation: { phase: 'success', text: 'hi', id: 'r1', delivery: { inserted: false, copied: true, message: 'manual_copy' } } }, false],
    ['an empty manual result', { dictation: { phase: 'success', text: '', id: 'r1', delivery: { inserted: false, copied: false, message: 'manual_copy' } } }, false],
    ['a denied microphone', { permissions: { microphone: 'denied' } }, true],
    ['an untested microphone on macOS', { platform: 'macos', permissions: {} }, true],
  ])('recording with %s is blocked: %s', (_name, extra, blocked) => {
    expect(derive(connected({ dictation_remaining_seconds: 600 }, extra), '', false).canRecord).toBe(!blocked);
  });

  it('never records while busy or signed out', () => {
    expect(derive(connected({ dictation_remaining_seconds: 600 }), '', true).canRecord).toBe(false);
    expect(derive(snapshot(), '', false).canRecord).toBe(false);
  });

  it('hides the pending notice while a dictation runs', () => {
    expect(derive(connected(null, { pending: 'p' }), '', false).pendingShown).toBe(true);
    expect(derive(connected(null, { pending: 'p', dictation: { phase: 'transcribing', id: 'p' } }), '', false).pendingShown).toBe(false);
  });

  it('takes the notice from the page error, then the account error, then a failed dictation', () => {
    const s = snapshot({
      account: { connected: true, connecting: false, quota: null, error: 'Account problem.' },
      dictation: { phase: 'error', message: 'Dictation problem.' },
    });
    expect(derive(s, 'Page problem.', false).noticeText).toBe('Page problem.');
    expect(derive(s, '', false).noticeText).toBe('Account problem.');
    expect(derive({ ...s, account: { ...s.account, error: null } }, '', false).noticeText).toBe('Dictation problem.');
    expect(derive({ ...s, account: { ...s.account, error: null }, dictation: { phase: 'idle', message: 'Hold longer.' } }, '', false).noticeText).toBe('');
  });
});

describe('microphoneBlocked', () => {
  it.each<[string, string | undefined, boolean]>([
    ['linux', undefined, false],
    ['linux', 'unknown', false],
    ['linux', 'granted', false],
    ['linux', 'denied', true],
    ['linux', 'restricted', true],
    ['linux', 'unavailable', true],
    ['macos', 'granted', false],
    ['macos', 'unknown', true],
    ['macos', 'not_determined', true],
  ])('%s with %s: %s', (platform, microphone, blocked) => {
    expect(microphoneBlocked(platform, microphone === undefined ? {} : { microphone })).toBe(blocked);
  });
});

describe('notice buttons', () => {
  it.each<[string, string, boolean, Partial<ReturnType<typeof noticeButtons>>]>([
    ['No MICROPHONE was found.', 'linux', false, { permission: true, accessibility: false, refresh: false }],
    ['Microphone setup is not complete.', 'linux', true, { permission: true, refresh: true }],
    ['The input device went away.', 'linux', false, { permission: true }],
    ['Allow Accessibility access.', 'macos', false, { permission: false, accessibility: true }],
    ['Text insertion failed.', 'macos', false, { accessibility: true }],
    ['Allow Accessibility access.', 'linux', false, { accessibility: false }],
    ['Connection interrupted. Please try again.', 'linux', false, { permission: false, accessibility: false }],
  ])('%s on %s (connected %s)', (text, platform, connected, expected) => {
    expect(noticeButtons(text, platform, connected)).toMatchObject(expected);
  });
});

describe('event effects', () => {
  const withLast = snapshot({
    account: { connected: true, connecting: false, quota: null, error: null },
    last: { phase: 'success', text: 'old', id: 'a' },
  });

  it('clears the last result when the account disconnects', () => {
    const next = applyEvent(withLast, 'account-state', { connected: false, connecting: false, quota: null, error: null });
    expect(next?.last).toBeNull();
    expect(next?.account.connected).toBe(false);
  });

  it('keeps the last result while the account stays connected', () => {
    const next = applyEvent(withLast, 'account-state', { connected: true, connecting: false, quota: { plan: 'free' }, error: null });
    expect(next?.last?.text).toBe('old');
  });

  it('makes a success the last result and leaves it for other phases', () => {
    const success = { phase: 'success', text: 'new', id: 'b', delivery: { inserted: true, copied: false, message: 'ready' } };
    expect(applyEvent(withLast, 'dictation-state', success)?.last).toEqual(success);
    expect(applyEvent(withLast, 'dictation-state', { phase: 'recording', max_seconds: 120 })?.last?.text).toBe('old');
  });

  it('replaces the saved settings, permissions and shortcut', () => {
    const settings = { ...withLast.settings, mode: 'toggle' };
    expect(applyEvent(withLast, 'settings-state', settings)?.settings.mode).toBe('toggle');
    expect(applyEvent(withLast, 'permission-state', { microphone: 'granted' })?.permissions.microphone).toBe('granted');
    expect(applyEvent(withLast, 'shortcut-state', { available: false, description: 'Taken.' })?.shortcut.available).toBe(false);
    expect(applyEvent(withLast, 'server-key-state', true)?.server_key_set).toBe(true);
    expect(applyEvent(withLast, 'server-key-state', 'yes' as never)?.server_key_set).toBe(withLast.server_key_set);
  });

  it('changes nothing before the first snapshot', () => {
    expect(applyEvent(null, 'account-state', { connected: true, connecting: false, quota: null, error: null })).toBeNull();
  });
});

describe('display helpers', () => {
  it('names the phases', () => {
    expect(['idle', 'connecting', 'recording', 'uploading', 'transcribing', 'success', 'error', 'weird'].map(stateLabelKey)).toEqual([
      'idle', 'connecting', 'recording', 'uploading', 'transcribing', 'success', 'errorTitle', 'idle',
    ]);
  });

  it('writes shortcut key caps', () => {
    expect(shortcutCaps('Control+Alt+Space')).toEqual(['Ctrl', 'Alt', 'Space']);
    expect(shortcutCaps('Command+Shift+K')).toEqual(['⌘', '⇧', 'K']);
  });

  it('picks the delivery line', () => {
    expect(deliveryTextKey({ inserted: true, copied: true, message: 'ready' })).toBe('inserted');
    expect(deliveryTextKey({ inserted: false, copied: true, message: 'focus_changed' })).toBe('clipboardDone');
    expect(deliveryTextKey({ inserted: false, copied: false, message: 'manual_copy' })).toBe('manual_copy');
    expect(deliveryTextKey(undefined)).toBe('ready');
  });

  it('sizes the meter bars from the level', () => {
    expect(meterHeights(0.8, false).every((h) => h === 5)).toBe(true);
    const loud = meterHeights(0.5, true);
    expect(loud).toHaveLength(29);
    expect(loud[0]).toBeCloseTo(17);
    expect(loud[1]).toBeCloseTo(5 + 12 + 28 * Math.abs(Math.sin(1.7)));
    expect(meterHeights(0.05, true)[0]).toBeCloseTo(5 + 0.2 * 12);
  });

  it('fills the allowance bar within 0 to 100 percent', () => {
    expect(allowancePercent({ dictation_remaining_seconds: 900, total_included_seconds: 3600 })).toBe(25);
    expect(allowancePercent({ dictation_remaining_seconds: 9000, total_included_seconds: 3600 })).toBe(100);
    expect(allowancePercent({ dictation_remaining_seconds: 0.5 })).toBe(50);
  });

  it('formats the reset date in the page language', () => {
    expect(formatResetDate('2026-03-05T10:00:00Z', 'en')).toBe('5 Mar');
    expect(formatResetDate('2026-03-05T10:00:00Z', 'de')).toMatch(/^5\. März$/);
    expect(formatResetDate(undefined, 'en')).toBe('');
    expect(formatResetDate('not a date', 'en')).toBe('');
  });
});

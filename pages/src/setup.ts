// Rules of the settings form and the device setup card that do not need a DOM:
// shortcut combinations from key presses, the microphone list, the permission
// states, readiness and the at-most-once setup reports.

import type { Permissions } from './types';

export interface KeyPress {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const MODIFIER_KEYS = ['Control', 'Alt', 'Shift', 'Meta'];
const VALID_KEY = /^(Space|[A-Z]|[0-9]|F[0-9]{1,2}|ArrowUp|ArrowDown|ArrowLeft|ArrowRight)$/;

/**
 * The shortcut string for a key press, or null when the press is no complete
 * combination. The key is named from its physical code, so the keyboard layout
 * does not change what is recorded.
 */
export function keyCombination(press: KeyPress): string | null {
  if (MODIFIER_KEYS.includes(press.key)) return null;
  const modifiers: string[] = [];
  if (press.metaKey) modifiers.push('Command');
  if (press.ctrlKey) modifiers.push('Control');
  if (press.altKey) modifiers.push('Alt');
  if (press.shiftKey) modifiers.push('Shift');
  if (modifiers.length === 0) return null;
  let name = press.code;
  const letter = /^Key([A-Z])$/.exec(name);
  const digit = /^Digit([0-9])$/.exec(name);
  if (letter) name = letter[1];
  else if (digit) name = digit[1];
  if (!VALID_KEY.test(name)) return null;
  return [...modifiers, name].join('+');
}

/** The microphone choices after the system default: each listed name once, then a vanished working choice. */
export function microphoneChoices(names: readonly string[], working: string): string[] {
  const choices: string[] = [];
  for (const name of names) if (name !== '' && !choices.includes(name)) choices.push(name);
  if (working !== '' && !choices.includes(working)) choices.push(working);
  return choices;
}

export function microphoneState(permissions: Permissions | undefined): string {
  return typeof permissions?.microphone === 'string' ? permissions.microphone : 'unknown';
}

export function typingState(permissions: Permissions | undefined, wayland: boolean, platform: string): string {
  if (typeof permissions?.insertion === 'string') return permissions.insertion;
  if (wayland) return 'manual';
  return platform === 'macos' ? 'not_granted' : 'granted';
}

/** On Wayland: whether the desktop's portal offers typing (allowed or not yet). */
export function waylandTypingOffered(permissions: Permissions | undefined): boolean {
  return permissions?.insertion === 'not_granted' || permissions?.insertion === 'granted';
}

export function isSetupReady(microphone: string, savedOutput: string, typing: string): boolean {
  if (microphone !== 'granted') return false;
  return savedOutput === 'clipboard' || savedOutput === 'manual' || ['granted', 'available', 'manual'].includes(typing);
}

export type BadgeTone = 'green' | 'red' | 'amber' | 'grey';

export function badgeTone(value: string): BadgeTone {
  if (value === 'granted' || value === 'available') return 'green';
  if (value === 'denied' || value === 'restricted' || value === 'unavailable') return 'red';
  if (value === 'not_granted' || value === 'not_determined') return 'amber';
  return 'grey';
}

/**
 * Remembers which setup reports were sent while the card is shown; a new
 * reporter starts with the card (after a page load or a new connection).
 */
export class SetupReporter {
  private viewed = false;
  private completed = false;

  /** The reports due now that the card is shown with this readiness. */
  shown(ready: boolean): ('setup_viewed' | 'setup_completed')[] {
    const due: ('setup_viewed' | 'setup_completed')[] = [];
    if (!this.viewed) {
      this.viewed = true;
      due.push('setup_viewed');
    }
    if (ready && !this.completed) {
      this.completed = true;
      due.push('setup_completed');
    }
    return due;
  }
}

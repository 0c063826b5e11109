import { describe, expect, it } from 'vitest';
import { SetupReporter, badgeTone, isSetupReady, keyCombination, microphoneChoices, typingState, type KeyPress } from '../src/setup';

const press = (code: string, mods: Partial<KeyPress> = {}, key = code): KeyPress => ({
  key,
  code,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe('keyCombination', () => {
  it.each<[string, KeyPress, string | null]>([
    ['Control+Shift+F12', press('F12', { ctrlKey: true, shiftKey: true }), 'Control+Shift+F12'],
    ['Control alone', press('ControlLeft', { ctrlKey: true }, 'Control'), null],
    ['Shift alone', press('ShiftRight', { shiftKey: true }, 'Shift'), null],
    ['Meta alone', press('MetaLeft', { metaKey: true }, 'Meta'), null],
    ['Q alone', press('KeyQ', {}, 'q'), null],
    ['Meta with a letter', press('KeyK', { metaKey: true, shiftKey: true }, 'K'), 'Command+Shift+K'],
    ['every modifier in order', press('Space', { metaKey: true, ctrlKey: true, altKey: true, shiftKey: true }, ' '), 'Command+Control+Alt+Shift+Space'],
    ['F1', press('F1', { altKey: true }), 'Alt+F1'],
    ['F13', press('F13', { altKey: true }), 'Alt+F13'],
    ['an arrow', press('ArrowLeft', { ctrlKey: true }), 'Control+ArrowLeft'],
    ['a digit', press('Digit7', { ctrlKey: true, altKey: true }, '7'), 'Control+Alt+7'],
    ['the physical key, not the layout', press('KeyZ', { ctrlKey: true }, 'y'), 'Control+Z'],
    ['a numpad digit', press('Numpad1', { ctrlKey: true }, '1'), null],
    ['punctuation', press('Comma', { ctrlKey: true }, ','), null],
    ['Enter', press('Enter', { ctrlKey: true }), null],
    ['F with three digits', press('F123', { ctrlKey: true }), null],
  ])('%s', (_name, event, expected) => {
    expect(keyCombination(event)).toBe(expected);
  });
});

describe('microphoneChoices', () => {
  it('lists a vanished working choice once after the current names', () => {
    expect(microphoneChoices(['Built-in', 'Headset'], 'USB Mic')).toEqual(['Built-in', 'Headset', 'USB Mic']);
    expect(microphoneChoices(['Built-in', 'USB Mic'], 'USB Mic')).toEqual(['Built-in', 'USB Mic']);
    expect(microphoneChoices([], '')).toEqual([]);
    expect(microphoneChoices(['A', 'A', ''], 'A')).toEqual(['A']);
  });
});

describe('device readiness', () => {
  it('derives the typing state when the core sends none', () => {
    expect(typingState({}, true, 'linux')).toBe('manual');
    expect(typingState({}, false, 'macos')).toBe('not_granted');
    expect(typingState({}, false, 'linux')).toBe('granted');
    expect(typingState({ insertion: 'available' }, true, 'linux')).toBe('available');
  });

  it.each<[string, string, string, boolean]>([
    ['unknown', 'insert', 'available', false],
    ['granted', 'insert', 'available', true],
    ['granted', 'insert', 'manual', true],
    ['granted', 'insert', 'not_granted', false],
    ['granted', 'clipboard', 'not_granted', true],
    ['granted', 'manual', 'denied', true],
    ['granted', 'both', 'not_granted', false],
    ['unavailable', 'clipboard', 'available', false],
  ])('microphone %s, output %s, typing %s: ready %s', (microphone, output, typing, ready) => {
    expect(isSetupReady(microphone, output, typing)).toBe(ready);
  });

  it('colours the badges', () => {
    expect(['granted', 'available', 'denied', 'restricted', 'unavailable', 'not_granted', 'not_determined', 'manual', 'unknown'].map(badgeTone)).toEqual([
      'green', 'green', 'red', 'red', 'red', 'amber', 'amber', 'grey', 'grey',
    ]);
  });
});

describe('SetupReporter', () => {
  it('reports viewed once and completed the first time setup is ready', () => {
    const reporter = new SetupReporter();
    expect(reporter.shown(false)).toEqual(['setup_viewed']);
    expect(reporter.shown(false)).toEqual([]);
    expect(reporter.shown(true)).toEqual(['setup_completed']);
    expect(reporter.shown(false)).toEqual([]);
    expect(reporter.shown(true)).toEqual([]);
  });

  it('reports both at once when the card appears ready', () => {
    expect(new SetupReporter().shown(true)).toEqual(['setup_viewed', 'setup_completed']);
  });
});

import { afterEach, describe, expect, it } from 'vitest';
import { FakeCore, button, choose, click, connected, fill, hasButton, mount, text, type Mounted } from './harness';
import type { Replacement, Settings } from '../src/types';

let mounted: Mounted | undefined;
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
});

const VOCABULARY_LIMIT = 'Keep the vocabulary to at most 500 entries of at most 64 characters each.';
const RULES_LIMIT =
  'Keep the replacements to at most 500 rules of at most 64 characters each, each with the words to replace.';

function coreWith(settings: Partial<Settings> = {}) {
  const state = connected();
  state.settings = { ...state.settings, ...settings };
  const core = new FakeCore(state);
  core.answers.save_settings = (args) => args.settings;
  return core;
}

const card = (root: HTMLElement) => root.querySelector<HTMLElement>('#vocabulary')!;
const words = (root: HTMLElement) => root.querySelector<HTMLTextAreaElement>('#vocabulary-words')!;
const rules = (root: HTMLElement) =>
  [...card(root).querySelectorAll('.rule:not(.rule-head)')].map((row) => {
    const [from, to] = row.querySelectorAll('input');
    return { from: from.value, to: to.value };
  });

describe('personal vocabulary card', () => {
  it('saves the cleaned lists with the stored settings and leaves the form’s unsaved edits alone', async () => {
    const core = coreWith({ vocabulary: ['Talvira'], replacements: [{ from: 'talvera', to: 'Talvira' }, { from: 'um', to: '' }] });
    mounted = await mount(core);
    const root = mounted.root;
    expect(words(root).value).toBe('Talvira');
    expect(rules(root)).toEqual([{ from: 'talvera', to: 'Talvira' }, { from: 'um', to: '' }]);

    await choose(root.querySelector('#setting-mode')!, 'toggle');
    await fill(words(root), '  Talvira \n\n PocketSphinx\r\nKubernetes  \n   \n');
    await click(button(card(root), 'Remove rule 1'));
    await click(button(card(root), 'Add a rule'));
    expect(document.activeElement).toBe(card(root).querySelectorAll('input.rule-from')[1]);
    await fill(card(root).querySelectorAll<HTMLInputElement>('input.rule-from')[1], ' new line ');
    await fill(card(root).querySelectorAll<HTMLInputElement>('input.rule-to')[1], '⏎');
    await click(button(card(root), 'Add a rule')); // left empty: dropped
    await click(button(root, 'Save vocabulary'));

    const vocabulary = ['Talvira', 'PocketSphinx', 'Kubernetes'];
    const replacements = [{ from: 'um', to: '' }, { from: 'new line', to: '⏎' }];
    expect(core.called('save_settings').map((c) => c.args.settings)).toEqual([{ ...core.state.settings, vocabulary, replacements }]);
    expect(root.querySelector('.toast')?.textContent).toBe('Vocabulary saved');
    expect(words(root).value).toBe(vocabulary.join('\n'));
    expect(rules(root)).toEqual(replacements);
    expect(root.querySelector<HTMLSelectElement>('#setting-mode')!.value).toBe('toggle');

    // The form saves the new lists too, not the ones it started with.
    await click(button(root, 'Save preferences'));
    expect(core.called('save_settings')[1].args.settings).toEqual({ ...core.state.settings, mode: 'toggle', vocabulary, replacements });
  });

  const lines = (count: number, make = (i: number) => `word ${i}`) => Array.from({ length: count }, (_, i) => make(i)).join('\n');
  const rulesOf = (count: number): Replacement[] => Array.from({ length: count }, (_, i) => ({ from: `w${i}`, to: 'x' }));
  it.each<[string, string, Replacement[], string | null]>([
    ['500 entries', lines(500), [], null],
    ['501 entries', lines(501), [], VOCABULARY_LIMIT],
    // 64 code points that take 128 UTF-16 units.
    ['64 emoji', '😀'.repeat(64), [], null],
    ['65 letters', 'a'.repeat(65), [], VOCABULARY_LIMIT],
    ['a rule without the words to replace', '', [{ from: ' ', to: 'x' }], RULES_LIMIT],
    ['a rule that removes the words', '', [{ from: 'um', to: '' }], null],
    ['a replacement of 65 characters', '', [{ from: 'x', to: 'ä'.repeat(65) }], RULES_LIMIT],
    ['501 rules', '', rulesOf(501), RULES_LIMIT],
  ])('%s', async (_what, typed, stored, sentence) => {
    const core = coreWith({ replacements: stored });
    mounted = await mount(core);
    await fill(words(mounted.root), typed);
    await click(button(mounted.root, 'Save vocabulary'));
    const others = [VOCABULARY_LIMIT, RULES_LIMIT].filter((s) => s !== sentence);
    for (const other of others) expect(text(mounted.root)).not.toContain(other);
    if (sentence) {
      expect(text(card(mounted.root))).toContain(sentence);
      expect(core.called('save_settings')).toHaveLength(0);
      expect(words(mounted.root).value).toBe(typed);
    } else {
      expect(core.called('save_settings')).toHaveLength(1);
    }
  });

  it('offers no rule past the 500th', async () => {
    mounted = await mount(coreWith({ replacements: rulesOf(500) }));
    expect(button(card(mounted.root), 'Add a rule').disabled).toBe(true);
  });

  it('shows the app’s refusal in the card, in the page language, and keeps the draft', async () => {
    const core = coreWith({ ui_language: 'de' });
    core.answers.save_settings = () => {
      throw VOCABULARY_LIMIT;
    };
    mounted = await mount(core);
    await fill(words(mounted.root), 'Talvira');
    await click(button(mounted.root, 'Wortschatz speichern'));
    expect(text(card(mounted.root))).toContain('Halte den Wortschatz bei höchstens 500 Einträgen mit je höchstens 64 Zeichen.');
    expect(words(mounted.root).value).toBe('Talvira');
    expect(core.state.settings.vocabulary).toEqual([]);
    expect(hasButton(mounted.root, 'Regel hinzufügen')).toBe(true);
  });
});

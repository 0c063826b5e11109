// The personal vocabulary: words and phrases for the engine of the service on this
// computer, and replacement rules the app applies to every transcript. The card edits
// a draft of both and saves them together with the stored settings; until it saves,
// the card follows the stored values. A refusal, the page's own or the app's, is shown
// in the card and leaves the draft as it was.

import { useEffect, useRef, useState } from 'preact/hooks';
import {
  MAX_ENTRIES,
  cleanReplacements,
  replacementsFit,
  storedReplacements,
  storedVocabulary,
  vocabularyFits,
  vocabularyLines,
} from '../engineSettings';
import { CloseIcon } from '../components/icons';
import { usePage } from '../pageCore';
import { coreSentence, numbered } from '../texts';
import type { Replacement } from '../types';

interface Draft {
  words: string;
  rules: Replacement[];
}

interface Problems {
  words: boolean;
  rules: boolean;
  app: string;
}

const NO_PROBLEMS: Problems = { words: false, rules: false, app: '' };

export function VocabularyCard() {
  const { snapshot, derived, texts, busy, attempt, setSnapshot, setWorking, showToast } = usePage();
  const { t } = texts;
  const [draft, setDraft] = useState<Draft | null>(null);
  const [problems, setProblems] = useState<Problems>(NO_PROBLEMS);
  const [focusRule, setFocusRule] = useState<number | null>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (focusRule === null) return;
    list.current?.querySelectorAll<HTMLInputElement>('input.rule-from')[focusRule]?.focus();
    setFocusRule(null);
  }, [focusRule]);

  const stored = snapshot!.settings;
  const saved: Draft = { words: storedVocabulary(stored).join('\n'), rules: storedReplacements(stored) };
  const shown = draft ?? saved;
  const disabled = derived.active;

  const edit = (change: (current: Draft) => Draft) => setDraft((current) => change(current ?? saved));
  const editRule = (index: number, side: keyof Replacement, value: string) =>
    edit((current) => ({
      ...current,
      rules: current.rules.map((rule, i) => (i === index ? { ...rule, [side]: value } : rule)),
    }));

  const save = async () => {
    const vocabulary = vocabularyLines(shown.words);
    const replacements = cleanReplacements(shown.rules);
    const checked = { words: !vocabularyFits(vocabulary), rules: !replacementsFit(replacements), app: '' };
    setProblems(checked);
    if (checked.words || checked.rules) return;
    // The stored settings with the new lists, so that unsaved edits in the settings form stay unsaved.
    const answer = await attempt('save_settings', { settings: { ...stored, vocabulary, replacements } });
    if (answer.error !== undefined) {
      setProblems({ ...NO_PROBLEMS, app: answer.error });
      return;
    }
    const settings = answer.value;
    setSnapshot((current) => ({ ...current, settings }));
    setWorking((current) => ({ ...current, vocabulary: settings.vocabulary, replacements: settings.replacements }));
    setDraft(null);
    showToast(t('vocabularySaved'));
  };

  return (
    <section class="card settings vocabulary" id="vocabulary" aria-labelledby="vocabulary-heading">
      <h2 id="vocabulary-heading">{t('vocabulary')}</h2>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <div class="field">
          <label for="vocabulary-words">{t('vocabularyWords')}</label>
          <textarea
            id="vocabulary-words"
            rows={5}
            spellcheck={false}
            disabled={disabled}
            aria-invalid={problems.words}
            aria-describedby="vocabulary-words-help"
            value={shown.words}
            onInput={(event) => edit((current) => ({ ...current, words: event.currentTarget.value }))}
          />
          <p class="small muted help" id="vocabulary-words-help">
            {t('vocabularyWordsHelp')}
          </p>
          {problems.words && (
            <p class="form-error" role="alert">
              {t('vocabularyLimit')}
            </p>
          )}
        </div>
        <fieldset class="field rules" disabled={disabled}>
          <legend>{t('replacements')}</legend>
          <p class="small muted help">{t('replacementsHelp')}</p>
          {shown.rules.length === 0 ? (
            <p class="small muted">{t('noRules')}</p>
          ) : (
            <div class="rule-list" ref={list}>
              <div class="rule rule-head" aria-hidden="true">
                <span>{t('replaceFrom')}</span>
                <span />
                <span>{t('replaceTo')}</span>
                <span />
              </div>
              {shown.rules.map((rule, index) => (
                <div class="rule" key={index}>
                  <input
                    class="rule-from"
                    type="text"
                    spellcheck={false}
                    aria-label={numbered(t('replaceFromRule'), index + 1)}
                    aria-invalid={problems.rules}
                    value={rule.from}
                    onInput={(event) => editRule(index, 'from', event.currentTarget.value)}
                  />
                  <span class="rule-arrow" aria-hidden="true">
                    →
                  </span>
                  <input
                    class="rule-to"
                    type="text"
                    spellcheck={false}
                    aria-label={numbered(t('replaceToRule'), index + 1)}
                    aria-invalid={problems.rules}
                    value={rule.to}
                    onInput={(event) => editRule(index, 'to', event.currentTarget.value)}
                  />
                  <button
                    type="button"
                    class="remove-rule"
                    aria-label={numbered(t('removeRule'), index + 1)}
                    title={numbered(t('removeRule'), index + 1)}
                    onClick={() => edit((current) => ({ ...current, rules: current.rules.filter((_, i) => i !== index) }))}
                  >
                    <CloseIcon size={14} />
                  </button>
                </div>
              ))}
            </div>
          )}
          <div>
            <button
              type="button"
              class="button"
              disabled={shown.rules.length >= MAX_ENTRIES}
              onClick={() => {
                edit((current) => ({ ...current, rules: [...current.rules, { from: '', to: '' }] }));
                setFocusRule(shown.rules.length);
              }}
            >
              {t('addRule')}
            </button>
          </div>
          {problems.rules && (
            <p class="form-error" role="alert">
              {t('replacementsLimit')}
            </p>
          )}
        </fieldset>
        {problems.app && (
          <p class="form-error" role="alert">
            {coreSentence(problems.app, texts)}
          </p>
        )}
        <button type="submit" class="primary wide" disabled={busy || disabled}>
          {t('saveVocabulary')}
        </button>
      </form>
    </section>
  );
}

// The words tidied by the user's own language model: a checkbox, and while it is on the
// model's chat completions address, its name, its key (kept in the keyring, see
// KeyField.tsx), the user's own instruction and how long to wait for the answer.

import { MAX_TIDY_INSTRUCTION } from '../engineSettings';
import { usePage } from '../pageCore';
import { numbered } from '../texts';
import type { Settings } from '../types';
import { KeyField, type KeyDraft } from './KeyField';

/** The waits in seconds. */
export const TIDY_WAITS: readonly number[] = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10];

interface Props {
  disabled: boolean;
  update: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
  keyDraft: KeyDraft;
  setKeyDraft: (draft: KeyDraft) => void;
  onRemoveKey: () => void;
}

export function TidySettings({ disabled, update, keyDraft, setKeyDraft, onRemoveKey }: Props) {
  const { snapshot, working, texts } = usePage();
  const { t } = texts;
  if (!working) return null;
  const wait = working.tidy_timeout_seconds;
  // A stored value the form does not offer stays visible, so saving does not change it unseen.
  const waits = TIDY_WAITS.includes(wait) ? TIDY_WAITS : [...TIDY_WAITS, wait];
  return (
    <>
      <label class="check">
        <input
          id="setting-tidy"
          type="checkbox"
          disabled={disabled}
          checked={working.tidy === true}
          onChange={(event) => update('tidy', event.currentTarget.checked)}
        />
        <span>{t('tidy')}</span>
      </label>
      {working.tidy === true && (
        <div class="tidy-settings">
          <p class="small muted help">{t('tidyHelp')}</p>
          <div class="field">
            <label for="setting-tidy-url">{t('tidyUrl')}</label>
            <input
              id="setting-tidy-url"
              type="text"
              inputMode="url"
              autocomplete="off"
              spellcheck={false}
              placeholder="http://127.0.0.1:8080/v1/chat/completions"
              disabled={disabled}
              value={working.tidy_url ?? ''}
              onInput={(event) => update('tidy_url', event.currentTarget.value)}
            />
          </div>
          <div class="field">
            <label for="setting-tidy-model">{t('tidyModel')}</label>
            <input
              id="setting-tidy-model"
              type="text"
              autocomplete="off"
              spellcheck={false}
              placeholder="llama3.2"
              disabled={disabled}
              value={working.tidy_model ?? ''}
              onInput={(event) => update('tidy_model', event.currentTarget.value)}
            />
          </div>
          <KeyField
            id="setting-tidy-key"
            label={t('tidyKey')}
            stored={snapshot?.tidy_key_set === true}
            draft={keyDraft}
            setDraft={setKeyDraft}
            disabled={disabled}
            onRemove={onRemoveKey}
          />
          <div class="field">
            <label for="setting-tidy-instruction">{t('tidyInstruction')}</label>
            <textarea
              id="setting-tidy-instruction"
              rows={3}
              maxLength={MAX_TIDY_INSTRUCTION}
              disabled={disabled}
              value={working.tidy_instruction ?? ''}
              aria-describedby="setting-tidy-instruction-help"
              onInput={(event) => update('tidy_instruction', event.currentTarget.value)}
            />
            <p class="small muted help" id="setting-tidy-instruction-help">
              {t('tidyInstructionHelp')}
            </p>
          </div>
          <div class="field">
            <label for="setting-tidy-wait">{t('tidyWait')}</label>
            <select
              id="setting-tidy-wait"
              disabled={disabled}
              value={String(wait)}
              onChange={(event) => update('tidy_timeout_seconds', Number(event.currentTarget.value))}
            >
              {waits.map((n) => (
                <option key={n} value={String(n)}>
                  {n === 1 ? t('silenceOneSecond') : numbered(t('silenceSeconds'), n)}
                </option>
              ))}
            </select>
          </div>
        </div>
      )}
    </>
  );
}

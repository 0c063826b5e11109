// The history's place in the settings form: whether to keep a history on this computer
// and for how long. Saving with the history turned off deletes every entry, so the form
// asks first, in place of its save button, and saves only after "Delete history".

import { useEffect, useRef } from 'preact/hooks';
import { usePage } from '../pageCore';
import type { TextKey } from '../texts';
import type { Settings } from '../types';

export const HISTORY_DAY_CHOICES: readonly (readonly [number, TextKey])[] = [
  [7, 'historyDays7'],
  [30, 'historyDays30'],
  [365, 'historyDays365'],
];

/** Whether saving `next` over the stored settings would turn the history off (and delete it). */
export function turnsHistoryOff(stored: Partial<Settings> | null | undefined, next: Partial<Settings> | null | undefined): boolean {
  return stored?.history === true && next?.history !== true;
}

interface FieldsProps {
  disabled: boolean;
  update: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
}

export function HistoryFields({ disabled, update }: FieldsProps) {
  const { working, texts } = usePage();
  const { t } = texts;
  if (!working) return null;
  const on = working.history === true;
  return (
    <>
      <div class="check-with-help">
        <label class="check">
          <input
            id="setting-history"
            type="checkbox"
            disabled={disabled}
            checked={on}
            aria-describedby="setting-history-help"
            onChange={(event) => update('history', event.currentTarget.checked)}
          />
          <span>{t('historySetting')}</span>
        </label>
        <p class="small muted help" id="setting-history-help">
          {t('historySettingHelp')}
        </p>
      </div>
      {on && (
        <div class="field">
          <label for="setting-history-days">{t('historyDays')}</label>
          <select
            id="setting-history-days"
            disabled={disabled}
            value={String(working.history_days)}
            onChange={(event) => update('history_days', Number(event.currentTarget.value))}
          >
            {HISTORY_DAY_CHOICES.map(([days, key]) => (
              <option key={days} value={String(days)}>
                {t(key)}
              </option>
            ))}
          </select>
        </div>
      )}
    </>
  );
}

interface QuestionProps {
  disabled: boolean;
  onDelete: () => void;
  onKeep: () => void;
}

/** Asked in place of the save button; the safe answer has the focus. */
export function HistoryOffQuestion({ disabled, onDelete, onKeep }: QuestionProps) {
  const { texts } = usePage();
  const { t } = texts;
  const keep = useRef<HTMLButtonElement>(null);
  useEffect(() => keep.current?.focus(), []);
  return (
    <div class="confirm" role="group" aria-labelledby="history-off-question">
      <p id="history-off-question" role="alert">
        {t('historyOffQuestion')}
      </p>
      <div class="row wrap">
        <button type="button" class="button danger" disabled={disabled} onClick={onDelete}>
          {t('historyOffDelete')}
        </button>
        <button type="button" class="button" ref={keep} onClick={onKeep}>
          {t('historyOffKeep')}
        </button>
      </div>
    </div>
  );
}

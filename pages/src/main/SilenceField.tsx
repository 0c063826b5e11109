// The pause that ends a recording: never, or 1 to 10 seconds without speech once the
// user has spoken. Shown in every mode, because presses from other programs use it
// whatever the mode is.

import { usePage } from '../pageCore';
import { numbered } from '../texts';
import type { Settings } from '../types';

/** The choices in seconds; 0 is "never". */
export const SILENCE_CHOICES: readonly number[] = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10];

interface Props {
  disabled: boolean;
  update: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
}

export function SilenceField({ disabled, update }: Props) {
  const { working, texts } = usePage();
  const { t } = texts;
  if (!working) return null;
  const seconds = working.stop_after_silence_seconds;
  // A stored value the form does not offer stays visible, so saving does not change it unseen.
  const choices = SILENCE_CHOICES.includes(seconds) ? SILENCE_CHOICES : [...SILENCE_CHOICES, seconds];
  const name = (n: number) => (n === 0 ? t('silenceNever') : n === 1 ? t('silenceOneSecond') : numbered(t('silenceSeconds'), n));
  return (
    <div class="field">
      <label for="setting-silence">{t('silenceStop')}</label>
      <select
        id="setting-silence"
        disabled={disabled}
        value={String(seconds)}
        aria-describedby="setting-silence-help"
        onChange={(event) => update('stop_after_silence_seconds', Number(event.currentTarget.value))}
      >
        {choices.map((n) => (
          <option key={n} value={String(n)}>
            {name(n)}
          </option>
        ))}
      </select>
      <p class="small muted help" id="setting-silence-help">
        {t('silenceHelp')}
      </p>
    </div>
  );
}

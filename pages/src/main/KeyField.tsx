// A key for a server of the user's (the transcription server's, the tidying language
// model's): typed into a password field and sent to the keyring with the next save. A
// stored key is never shown again: the field then says that one is stored and offers to
// replace or remove it.

import { useEffect, useRef } from 'preact/hooks';
import { usePage } from '../pageCore';

/** A new key as typed, and whether the user is replacing a stored one. */
export interface KeyDraft {
  text: string;
  replacing: boolean;
}

export const NO_KEY_DRAFT: KeyDraft = { text: '', replacing: false };

interface Props {
  /** The id of the input; its heading takes `${id}-heading`. */
  id: string;
  label: string;
  stored: boolean;
  draft: KeyDraft;
  setDraft: (draft: KeyDraft) => void;
  disabled: boolean;
  onRemove: () => void;
}

export function KeyField({ id, label, stored, draft, setDraft, disabled, onRemove }: Props) {
  const { texts, busy } = usePage();
  const { t } = texts;
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (draft.replacing) field.current?.focus();
  }, [draft.replacing]);
  if (stored && !draft.replacing) {
    return (
      <div class="field" role="group" aria-labelledby={`${id}-heading`}>
        <span class="field-label" id={`${id}-heading`}>
          {label}
        </span>
        <p class="key-stored">{t('serverKeyStored')}</p>
        <div class="row wrap key-buttons">
          <button type="button" class="button" disabled={busy || disabled} onClick={() => setDraft({ text: '', replacing: true })}>
            {t('replaceKey')}
          </button>
          <button type="button" class="button" disabled={busy || disabled} onClick={onRemove}>
            {t('removeKey')}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input
        id={id}
        ref={field}
        type="password"
        autocomplete="off"
        spellcheck={false}
        disabled={disabled}
        value={draft.text}
        onInput={(event) => setDraft({ ...draft, text: event.currentTarget.value })}
      />
      <p class="small muted help">{t('serverKeyHelp')}</p>
      {stored && (
        <button type="button" class="text-button keep-key" disabled={disabled} onClick={() => setDraft(NO_KEY_DRAFT)}>
          {t('keepKey')}
        </button>
      )}
    </div>
  );
}

// The settings form: edits the working settings and sends them whole when the
// user saves. The shortcut field records a new combination while it has focus.
// With the service on this computer it also chooses that service's engine; the
// transcription server's API key goes to the keyring on its own command, and the
// page never holds a stored key, only whether there is one. With Whisper it lists the
// models of this computer (SpeechModels.tsx). The words tidied by a language model have
// their own part (TidySettings.tsx), with a key of their own.

import { useEffect, useState } from 'preact/hooks';
import { keyNeedsHttps, keyUsable } from '../engineSettings';
import { SPEAKING_LANGUAGES } from '../languages';
import { usePage } from '../pageCore';
import { keyCombination, microphoneChoices } from '../setup';
import { HistoryFields, HistoryOffQuestion, turnsHistoryOff } from './HistorySettings';
import { KeyField, NO_KEY_DRAFT, type KeyDraft } from './KeyField';
import { SilenceField } from './SilenceField';
import { FirstUseOffer, SpeechModels } from './SpeechModels';
import { TidySettings } from './TidySettings';
import type { Settings } from '../types';

const APP_LANGUAGES: [string, string][] = [
  ['auto', 'System'],
  ['en', 'English'],
  ['de', 'Deutsch'],
];

export function SettingsForm() {
  const { snapshot, working, derived, texts, busy, bridge, run, reportError, setWorking, setSnapshot, showToast } = usePage();
  const { t } = texts;
  const [capturing, setCapturing] = useState(false);
  // New keys as typed; each is sent once, with the next save, and then forgotten.
  const [keyDraft, setKeyDraft] = useState<KeyDraft>(NO_KEY_DRAFT);
  const [tidyKeyDraft, setTidyKeyDraft] = useState<KeyDraft>(NO_KEY_DRAFT);
  const [microphones, setMicrophones] = useState<string[]>([]);
  // Saving with the history turned off deletes it: the form asks first.
  const [askingHistoryOff, setAskingHistoryOff] = useState(false);
  // Whether the dictation service for this computer is installed (or this is a dev build):
  // only then is it offered. Unknown until the core answers; a failure counts as "no".
  const [localService, setLocalService] = useState<boolean | undefined>(undefined);
  const loaded = working !== undefined && working !== null;
  useEffect(() => {
    // Asked once the page has its state, so the core's first answer is always the snapshot.
    if (!loaded) return;
    bridge.invoke('get_local_service').then(
      (answer) => setLocalService(Boolean(answer && typeof answer === 'object' && (answer as { available?: unknown }).available === true)),
      () => setLocalService(false),
    );
  }, [bridge, loaded]);
  if (!working) return null;
  const showService = localService === true || working.service === 'local';
  const showEngine = showService && working.service === 'local';
  const serverEngine = working.local_engine === 'server';
  const whisperEngine = working.local_engine === 'whisper';
  const keyStored = snapshot?.server_key_set === true;
  const disabled = derived.active;

  const update = <K extends keyof Settings>(key: K, value: Settings[K]) =>
    setWorking((current) => ({ ...current, [key]: value }));

  const onShortcutKey = (event: KeyboardEvent) => {
    event.preventDefault();
    const field = event.currentTarget as HTMLInputElement;
    if (event.key === 'Escape') {
      setCapturing(false);
      field.blur();
      return;
    }
    const combination = keyCombination(event);
    if (!combination) return;
    update('shortcut', combination);
    setCapturing(false);
    field.blur();
  };

  const save = async (historyOffConfirmed = false) => {
    if (!historyOffConfirmed && turnsHistoryOff(snapshot?.settings, working)) {
      setAskingHistoryOff(true);
      return;
    }
    setAskingHistoryOff(false);
    const settings = { ...working };
    if (typeof settings.server_url === 'string') settings.server_url = settings.server_url.trim();
    if (typeof settings.server_model === 'string') settings.server_model = settings.server_model.trim();
    if (typeof settings.tidy_url === 'string') settings.tidy_url = settings.tidy_url.trim();
    if (typeof settings.tidy_model === 'string') settings.tidy_model = settings.tidy_model.trim();
    const key = showEngine && serverEngine ? keyDraft.text.trim() : '';
    const tidyKey = settings.tidy === true ? tidyKeyDraft.text.trim() : '';
    // Checked before anything is sent, so that the settings are not saved without the key.
    if (key !== '' && !keyUsable(key)) {
      reportError(t('serverKeyNotUsable'));
      return;
    }
    if (key !== '' && keyNeedsHttps(settings.server_url)) {
      reportError(t('serverKeyNeedsHttps'));
      return;
    }
    if (tidyKey !== '' && !keyUsable(tidyKey)) {
      reportError(t('tidyKeyNotUsable'));
      return;
    }
    if (tidyKey !== '' && keyNeedsHttps(settings.tidy_url)) {
      reportError(t('tidyKeyNeedsHttps'));
      return;
    }
    const outcome = await run('save_settings', { settings });
    if (!outcome) return;
    const stored = outcome.value;
    setWorking(() => ({ ...stored }));
    setSnapshot((current) => ({ ...current, settings: stored }));
    // A refusal stays in the notice and the key in its field, ready for another save.
    if (key !== '') {
      if (!(await run('set_server_key', { key }))) return;
      setSnapshot((current) => ({ ...current, server_key_set: true }));
    }
    setKeyDraft(NO_KEY_DRAFT);
    if (tidyKey !== '') {
      if (!(await run('set_tidy_key', { key: tidyKey }))) return;
      setSnapshot((current) => ({ ...current, tidy_key_set: true }));
    }
    setTidyKeyDraft(NO_KEY_DRAFT);
    showToast(t('saved'));
  };

  const removeKey = async () => {
    if (!(await run('set_server_key', { key: '' }))) return;
    setSnapshot((current) => ({ ...current, server_key_set: false }));
    setKeyDraft(NO_KEY_DRAFT);
    showToast(t('serverKeyRemoved'));
  };

  const removeTidyKey = async () => {
    if (!(await run('set_tidy_key', { key: '' }))) return;
    setSnapshot((current) => ({ ...current, tidy_key_set: false }));
    setTidyKeyDraft(NO_KEY_DRAFT);
    showToast(t('tidyKeyRemoved'));
  };

  return (
    <section class="card settings" id="settings-form" tabIndex={-1} aria-labelledby="settings-heading">
      <h2 id="settings-heading">{t('settings')}</h2>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
      >
        <div class="field">
          <label for="setting-shortcut">{t('shortcut')}</label>
          <input
            id="setting-shortcut"
            class={`shortcut-field${capturing ? ' capturing' : ''}`}
            type="text"
            readOnly
            disabled={disabled}
            value={capturing ? t('capture') : working.shortcut}
            onFocus={() => {
              setCapturing(true);
              bridge.invoke('set_shortcut_capture', { active: true }).catch(() => undefined);
            }}
            onBlur={() => {
              setCapturing(false);
              bridge.invoke('set_shortcut_capture', { active: false }).catch(() => undefined);
            }}
            onKeyDown={onShortcutKey}
          />
        </div>
        <div class="field">
          <label for="setting-mode">{t('mode')}</label>
          <select
            id="setting-mode"
            disabled={disabled}
            value={working.mode}
            onChange={(event) => update('mode', event.currentTarget.value)}
          >
            <option value="hold">{t('holdMode')}</option>
            <option value="toggle">{t('toggleMode')}</option>
          </select>
        </div>
        <SilenceField disabled={disabled} update={update} />
        <div class="field">
          <label for="setting-output">{t('output')}</label>
          <select
            id="setting-output"
            disabled={disabled}
            value={working.output}
            onChange={(event) => update('output', event.currentTarget.value)}
          >
            <option value="insert">{t('insert')}</option>
            <option value="clipboard">{t('clipboard')}</option>
            <option value="manual">{t('manual')}</option>
            <option value="both">{t('both')}</option>
          </select>
          {working.output === 'manual' && <p class="small muted help">{t('manualCopyHelp')}</p>}
        </div>
        <div class="field">
          <label for="setting-language">{t('language')}</label>
          <select
            id="setting-language"
            disabled={disabled}
            value={working.language}
            onChange={(event) => update('language', event.currentTarget.value)}
          >
            <option value="auto">{t('auto')}</option>
            {SPEAKING_LANGUAGES.map(([code, name]) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </select>
        </div>
        <div class="field">
          <label for="setting-microphone">{t('microphone')}</label>
          <select
            id="setting-microphone"
            disabled={disabled}
            value={working.microphone}
            onFocus={() => {
              bridge.invoke('list_microphones').then(
                (names) => {
                  if (Array.isArray(names)) setMicrophones(names.filter((name): name is string => typeof name === 'string'));
                },
                () => undefined,
              );
            }}
            onChange={(event) => update('microphone', event.currentTarget.value)}
          >
            <option value="">{t('defaultMic')}</option>
            {microphoneChoices(microphones, working.microphone).map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </div>
        <label class="check">
          <input
            type="checkbox"
            disabled={disabled}
            checked={working.sounds}
            onChange={(event) => update('sounds', event.currentTarget.checked)}
          />
          <span>{t('sounds')}</span>
        </label>
        <label class="check">
          <input
            type="checkbox"
            disabled={disabled}
            checked={working.autostart}
            onChange={(event) => update('autostart', event.currentTarget.checked)}
          />
          <span>{t('autostart')}</span>
        </label>
        <label class="check">
          <input
            id="setting-pause-media"
            type="checkbox"
            disabled={disabled}
            checked={working.pause_media !== false}
            onChange={(event) => update('pause_media', event.currentTarget.checked)}
          />
          <span>{t('pauseMedia')}</span>
        </label>
        <HistoryFields disabled={disabled} update={update} />
        {showService && (
          <div class="field">
            <label for="setting-service">{t('dictationService')}</label>
            <select
              id="setting-service"
              disabled={disabled}
              value={working.service}
              onChange={(event) => update('service', event.currentTarget.value)}
            >
              <option value="talvira">{t('serviceTalvira')}</option>
              <option value="local">{t('serviceLocal')}</option>
            </select>
            {localService === false && <p class="small muted help">{t('localServiceMissing')}</p>}
          </div>
        )}
        {showEngine && <FirstUseOffer disabled={disabled} />}
        {showEngine && (
          <div class="field">
            <label for="setting-engine">{t('localEngine')}</label>
            <select
              id="setting-engine"
              disabled={disabled}
              value={serverEngine ? 'server' : whisperEngine ? 'whisper' : 'builtin'}
              onChange={(event) => update('local_engine', event.currentTarget.value)}
            >
              <option value="whisper">{t('engineWhisper')}</option>
              <option value="builtin">{t('engineBuiltin')}</option>
              <option value="server">{t('engineServer')}</option>
            </select>
          </div>
        )}
        {showEngine && whisperEngine && <SpeechModels disabled={disabled} update={update} />}
        {showEngine && serverEngine && (
          <div class="engine-server">
            <div class="field">
              <label for="setting-server-url">{t('serverUrl')}</label>
              <input
                id="setting-server-url"
                type="text"
                inputMode="url"
                autocomplete="off"
                spellcheck={false}
                placeholder="https://api.example.com/v1/audio/transcriptions"
                disabled={disabled}
                value={working.server_url ?? ''}
                onInput={(event) => update('server_url', event.currentTarget.value)}
              />
            </div>
            <div class="field">
              <label for="setting-server-model">{t('serverModel')}</label>
              <input
                id="setting-server-model"
                type="text"
                autocomplete="off"
                spellcheck={false}
                placeholder="whisper-1"
                disabled={disabled}
                value={working.server_model ?? ''}
                onInput={(event) => update('server_model', event.currentTarget.value)}
              />
            </div>
            <KeyField
              id="setting-server-key"
              label={t('serverKey')}
              stored={keyStored}
              draft={keyDraft}
              setDraft={setKeyDraft}
              disabled={disabled}
              onRemove={() => void removeKey()}
            />
          </div>
        )}
        <TidySettings
          disabled={disabled}
          update={update}
          keyDraft={tidyKeyDraft}
          setKeyDraft={setTidyKeyDraft}
          onRemoveKey={() => void removeTidyKey()}
        />
        <div class="field">
          <label for="setting-ui-language">{t('uiLanguage')}</label>
          <select
            id="setting-ui-language"
            disabled={disabled}
            value={working.ui_language}
            onChange={(event) => update('ui_language', event.currentTarget.value)}
          >
            {APP_LANGUAGES.map(([code, name]) => (
              <option key={code} value={code}>
                {name}
              </option>
            ))}
          </select>
        </div>
        {askingHistoryOff && working.history !== true ? (
          <HistoryOffQuestion
            disabled={busy || disabled}
            onDelete={() => void save(true)}
            onKeep={() => {
              update('history', true);
              setAskingHistoryOff(false);
              document.getElementById('setting-history')?.focus();
            }}
          />
        ) : (
          <button type="submit" class="primary wide" disabled={busy || disabled}>
            {t('save')}
          </button>
        )}
      </form>
    </section>
  );
}

// The Whisper models of the service on this computer in the settings form: each with its
// download size, languages, a word on speed and accuracy, and its state with what can be
// done (download, a progress bar with Cancel, Remove, Download again); a folder of the
// user's own instead; how long the model stays loaded. And the first-use offer: choosing
// this computer with no model ready offers the default model's download, one button.
//
// The list is the service's, asked for while this computer is the saved choice and kept
// current from "model-state" events; before that the page shows the catalogue it knows.

import { useEffect, useRef, useState } from 'preact/hooks';
import { usePage } from '../pageCore';
import { coreSentence } from '../texts';
import {
  DEFAULT_MODEL,
  CATALOGUE,
  applyModelState,
  hasUsableModel,
  megabytes,
  modelRows,
  progressLine,
  readModels,
  speedKey,
  stateKey,
  withModel,
} from '../speechModels';
import type { Settings, SpeechModel } from '../types';
import './models.css';

const IDLE_CHOICES = [5, 10, 15, 30, 60, 0];

/** The service's list while this computer is the saved choice: null until it answered. */
function useModelList(): { models: SpeechModel[] | null; setModels: (update: (current: SpeechModel[] | null) => SpeechModel[] | null) => void; problem: string } {
  const { bridge, snapshot } = usePage();
  const [models, setModelsState] = useState<SpeechModel[] | null>(null);
  const [problem, setProblem] = useState('');
  const savedLocal = snapshot?.settings.service === 'local';
  useEffect(() => {
    if (!savedLocal) {
      setModelsState(null);
      return;
    }
    let current = true;
    const off = bridge.listen('model-state', (event) => setModelsState((list) => applyModelState(list, event)));
    bridge.invoke('list_models').then(
      (answer) => {
        if (!current) return;
        setModelsState(readModels(answer));
        setProblem('');
      },
      (error) => {
        if (current) setProblem(typeof error === 'string' ? error : String(error));
      },
    );
    return () => {
      current = false;
      off();
    };
  }, [bridge, savedLocal]);
  return { models, setModels: setModelsState, problem };
}

function ModelRow({
  model,
  chosen,
  disabled,
  onChoose,
  setModels,
}: {
  model: SpeechModel;
  chosen: boolean;
  disabled: boolean;
  onChoose: () => void;
  setModels: (update: (current: SpeechModel[] | null) => SpeechModel[] | null) => void;
}) {
  const { texts, run, setWorking, showToast } = usePage();
  const { t, language } = texts;
  const processors = typeof navigator !== 'undefined' ? navigator.hardwareConcurrency || 4 : 4;
  const speed = speedKey(model.id, processors);
  const facts = [
    typeof model.size_bytes === 'number' && model.size_bytes > 0 ? t('modelSize').replace('{size}', megabytes(model.size_bytes, language)) : '',
    model.languages === 'en' ? t('modelLanguagesEn') : model.languages === 'all' ? t('modelLanguagesAll') : '',
    speed ? t(speed) : '',
  ].filter((fact) => fact !== '');
  const state = stateKey(model.state);
  const name = model.name ?? model.id;
  const rowId = `model-${model.id.replace(/[^A-Za-z0-9]/g, '-')}`;

  const download = async () => {
    const started = await run('download_model', { id: model.id });
    if (started) setModels((list) => withModel(list, started.value));
  };
  const cancel = async () => {
    if (await run('cancel_model_download', { id: model.id }))
      setModels((list) => applyModelState(list, { id: model.id, state: 'absent', downloaded_bytes: 0, total_bytes: 0, bytes_per_second: 0, message: '' }));
  };
  const remove = async () => {
    const removed = await run('remove_model', { id: model.id });
    if (!removed) return;
    setModels((list) => applyModelState(list, { id: model.id, state: 'absent', downloaded_bytes: 0, total_bytes: 0, bytes_per_second: 0, message: '' }));
    if (removed.value?.switched_engine === true) {
      setWorking((current) => ({ ...current, local_engine: 'builtin' }));
      showToast(t('modelRemovedLightEngine'));
    } else {
      showToast(t('modelRemoved'));
    }
  };

  return (
    <li class={`model-row state-${model.state || 'unknown'}`}>
      <label class="model-choice" for={rowId}>
        <input id={rowId} type="radio" name="whisper-model" value={model.id} checked={chosen} disabled={disabled} onChange={onChoose} />
        <span class="model-name">{name}</span>
        {facts.length > 0 && <span class="model-facts small muted">{facts.join(' · ')}</span>}
      </label>
      {state && (
        <div class="model-state">
          {model.state === 'downloading' ? (
            <>
              <progress
                class="model-progress"
                max={model.total_bytes || model.size_bytes || 1}
                value={model.downloaded_bytes ?? 0}
                aria-label={`${t('modelDownloading')}: ${name}`}
              />
              <span class="model-progress-line small">{progressLine(model, texts)}</span>
              <button type="button" class="button small-button" disabled={disabled} onClick={() => void cancel()}>
                {t('cancelDownload')}
              </button>
            </>
          ) : (
            <>
              <span class={`model-badge badge-${model.state}`}>{t(state)}</span>
              {model.state === 'absent' && (
                <button type="button" class="button small-button" disabled={disabled} onClick={() => void download()} aria-label={`${t('downloadModel')}: ${name}`}>
                  {t('downloadModel')}
                </button>
              )}
              {model.state === 'ready' && (
                <button type="button" class="button small-button" disabled={disabled} onClick={() => void remove()} aria-label={`${t('removeModel')}: ${name}`}>
                  {t('removeModel')}
                </button>
              )}
              {model.state === 'damaged' && (
                <button type="button" class="button small-button" disabled={disabled} onClick={() => void download()} aria-label={`${t('downloadAgain')}: ${name}`}>
                  {t('downloadAgain')}
                </button>
              )}
            </>
          )}
        </div>
      )}
      {model.message && (
        <p class="model-message small" role="status">
          {coreSentence(model.message, texts)}
        </p>
      )}
    </li>
  );
}

/** The model choice under "Whisper"; `update` changes the working settings. */
export function SpeechModels({
  disabled,
  update,
}: {
  disabled: boolean;
  update: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
}) {
  const { working, snapshot, texts, bridge } = usePage();
  const { t } = texts;
  const { models, setModels, problem } = useModelList();
  const chosen = working?.local_model ?? '';
  const [folderChosen, setFolderChosen] = useState(chosen.startsWith('/'));
  const [folderDraft, setFolderDraft] = useState(chosen.startsWith('/') ? chosen : '');
  // The sentence of what is wrong with the folder typed, once checked.
  const [folderProblem, setFolderProblem] = useState<string | null>(null);
  const latestFolder = useRef(chosen);
  if (!working) return null;
  const folder = folderChosen || chosen.startsWith('/');
  const rows = modelRows(models, folder ? '' : chosen);
  const savedLocal = snapshot?.settings.service === 'local';
  const idle = Number.isInteger(working.model_idle_minutes) ? working.model_idle_minutes : 10;
  const idleChoices = IDLE_CHOICES.includes(idle) ? IDLE_CHOICES : [...IDLE_CHOICES, idle];

  // An absolute path is checked by the app for the model's files; only the answer for the
  // path still typed is shown.
  const checkFolder = (path: string) => {
    if (!path.startsWith('/')) {
      setFolderProblem(t('modelFolderNotAbsolute'));
      return;
    }
    setFolderProblem(null);
    bridge.invoke('check_model_folder', { path }).then(
      (found) => {
        if (latestFolder.current !== path) return;
        if (!found) setFolderProblem(null);
        else if (found.problem === 'missing')
          setFolderProblem(t('modelFolderMissing').replace('{files}', found.missing.join(', ')));
        else if (found.problem === 'no_folder') setFolderProblem(t('modelFolderNoFolder'));
        else if (found.problem === 'not_whisper') setFolderProblem(t('modelFolderNotWhisper'));
        else setFolderProblem(t('modelFolderNotAbsolute'));
      },
      () => {}, // an app that cannot check leaves it to the service when it loads
    );
  };

  return (
    <div class="field speech-models" role="group" aria-labelledby="speech-models-heading">
      <span class="field-label" id="speech-models-heading">
        {t('localModel')}
      </span>
      {!savedLocal && <p class="small muted help">{t('modelsSaveFirst')}</p>}
      {savedLocal && problem && <p class="small model-message">{coreSentence(problem, texts)}</p>}
      <ul class="model-list">
        {rows.map((model) => (
          <ModelRow
            key={model.id}
            model={model}
            chosen={!folder && chosen === model.id}
            disabled={disabled}
            setModels={setModels}
            onChoose={() => {
              setFolderChosen(false);
              setFolderProblem(null);
              update('local_model', model.id);
            }}
          />
        ))}
        <li class="model-row">
          <label class="model-choice" for="model-folder-choice">
            <input
              id="model-folder-choice"
              type="radio"
              name="whisper-model"
              value="folder"
              checked={folder}
              disabled={disabled}
              onChange={() => {
                setFolderChosen(true);
                latestFolder.current = folderDraft;
                update('local_model', folderDraft);
                checkFolder(folderDraft);
              }}
            />
            <span class="model-name">{t('modelFolder')}</span>
          </label>
        </li>
      </ul>
      {folder && (
        <div class="field model-folder">
          <label for="setting-local-model">{t('modelFolderPath')}</label>
          <input
            id="setting-local-model"
            type="text"
            autocomplete="off"
            spellcheck={false}
            placeholder="/home/me/models/whisper-small"
            disabled={disabled}
            value={chosen}
            aria-invalid={folderProblem !== null}
            onInput={(event) => {
              const path = event.currentTarget.value;
              setFolderDraft(path);
              latestFolder.current = path;
              update('local_model', path);
              if (folderProblem) checkFolder(path);
            }}
            onChange={(event) => checkFolder(event.currentTarget.value)}
          />
          {folderProblem ? (
            <p class="small model-message" role="alert">
              {folderProblem}
            </p>
          ) : (
            <p class="small muted help">{t('modelFolderHelp')}</p>
          )}
        </div>
      )}
      <div class="field">
        <label for="setting-model-idle">{t('modelIdle')}</label>
        <select
          id="setting-model-idle"
          disabled={disabled}
          value={String(idle)}
          onChange={(event) => update('model_idle_minutes', Number(event.currentTarget.value))}
        >
          {idleChoices.map((minutes) => (
            <option key={minutes} value={String(minutes)}>
              {minutes === 0 ? t('modelIdleNever') : t('modelIdleMinutes').replace('{n}', String(minutes))}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}

/**
 * Shown when the form chooses this computer and no Whisper model is ready or downloading
 * (or the saved choice is still the other service, so nobody knows): one button saves this
 * computer with Whisper and the default model, and starts its download.
 */
export function FirstUseOffer({ disabled }: { disabled: boolean }) {
  const { working, snapshot, texts, busy, bridge, run, setWorking, setSnapshot } = usePage();
  const { t, language } = texts;
  const savedLocal = snapshot?.settings.service === 'local';
  // null: not known yet (the saved choice is the other service, or no answer yet).
  const [usable, setUsable] = useState<boolean | null>(null);
  useEffect(() => {
    if (!savedLocal) {
      setUsable(null);
      return;
    }
    let current = true;
    let list: SpeechModel[] | null = null;
    const off = bridge.listen('model-state', (event) => {
      list = applyModelState(list, event);
      if (current && list) setUsable(hasUsableModel(list));
    });
    bridge.invoke('list_models').then(
      (answer) => {
        list = readModels(answer);
        if (current) setUsable(hasUsableModel(list));
      },
      // A service that cannot list its models cannot download one either.
      () => current && setUsable(true),
    );
    return () => {
      current = false;
      off();
    };
  }, [bridge, savedLocal]);
  if (!working || !snapshot || working.service !== 'local' || working.local_engine === 'server') return null;
  if (savedLocal && usable !== false) return null;
  const size = megabytes(CATALOGUE.find((model) => model.id === DEFAULT_MODEL)?.size_bytes ?? 0, language);

  const accept = async () => {
    const settings: Settings = { ...snapshot.settings, service: 'local', local_engine: 'whisper', local_model: DEFAULT_MODEL };
    const saved = await run('save_settings', { settings });
    if (!saved) return;
    const stored = saved.value;
    setSnapshot((current) => ({ ...current, settings: stored }));
    // Only what the offer changed; other edits in the form stay unsaved.
    setWorking((current) => ({ ...current, service: stored.service, local_engine: stored.local_engine, local_model: stored.local_model }));
    if (await run('download_model', { id: DEFAULT_MODEL })) setUsable(true);
  };

  return (
    <div class="first-use" role="group" aria-labelledby="first-use-heading">
      <strong id="first-use-heading">{t('firstUseTitle')}</strong>
      <p class="small">{t('firstUseBody')}</p>
      <button type="button" class="primary" disabled={busy || disabled} onClick={() => void accept()}>
        {t('firstUseDownload').replace('{size}', size)}
      </button>
    </div>
  );
}

// The overlay: a status bar for the running dictation, or, while a result waits
// for manual copying, the copy view with its text and the copy and close buttons.
// When the service reports the words it hears, the status bar shows them under the
// state, provisional until the result replaces them. A dictation that the light engine
// writes while the chosen Whisper model is not ready says so in one more line, and so
// does a tidied dictation whose words are as transcribed. While recording in a language
// other than the one the app is shown in, the status bar names it after the seconds.

import { useEffect } from 'preact/hooks';
import { usePage } from '../pageCore';
import { shownDictationLanguage } from '../languages';
import { shortReasonKey, tidyNoteKey } from '../texts';
import { LevelMeter } from '../components/LevelMeter';
import { CheckIcon, CloseIcon, CopyIcon, MicIcon, SettingsIcon } from '../components/icons';
import { shownWords } from './liveWords';

function openSettings(invoke: () => Promise<unknown>) {
  invoke().catch(() => undefined);
}

function StatusBar() {
  const { snapshot, derived, texts, bridge, audioLevel, recordingSeconds, liveWords, engineNote } = usePage();
  const { t } = texts;
  const phase = derived.phase;
  const phaseClass = derived.stateLabelKey === 'errorTitle' ? 'error' : derived.stateLabelKey;
  // A transcription server's failure names the part to look at; any other says try again.
  const reason = phase === 'error' ? shortReasonKey(snapshot?.dictation.message) : null;
  const dictation = snapshot?.dictation;
  const language = phase === 'recording' ? shownDictationLanguage(dictation?.language, texts.language) : null;
  const tidyNote = phase === 'success' ? tidyNoteKey(dictation?.tidy_problem) : null;
  const second =
    phase === 'recording'
      ? language
        ? `${recordingSeconds}s · ${language}`
        : `${recordingSeconds}s`
      : phase === 'error'
        ? t(reason ?? 'retry')
        : t('overlayHint');
  const meterForm =
    phase === 'recording' ? 'active' : phase === 'transcribing' || phase === 'uploading' ? 'thinking' : 'idle';
  const words = shownWords(liveWords, snapshot?.dictation);
  return (
    <>
      <button
        type="button"
        class={`status-bar phase-${phaseClass}`}
        aria-label={t('openSettings')}
        title={t('openSettings')}
        onClick={() => openSettings(() => bridge.invoke('open_settings'))}
      >
        <span class="tile" aria-hidden="true">
          {phase === 'success' ? <CheckIcon size={22} /> : <MicIcon size={22} />}
        </span>
        <span class={`lines${words ? ' with-words' : ''}`} aria-hidden="true">
          <span class="line-one">{t(derived.stateLabelKey)}</span>
          <span class="line-two">{second}</span>
          {tidyNote && <span class="line-note">{t(tidyNote)}</span>}
          {engineNote && (
            <span class="line-note">
              {t(engineNote.state === 'downloading' ? 'lightEngineDownloading' : 'lightEngineNotReady')}
            </span>
          )}
          {words && (
            // Cut at the start, so the newest words stay in view; the inner run keeps its
            // own direction.
            <span class={`line-words${words.provisional ? ' provisional' : ''}`}>
              <span dir="auto">{words.text}</span>
            </span>
          )}
        </span>
        <LevelMeter level={audioLevel} form={meterForm} class="overlay-meter" />
        <span class="settings-glyph" aria-hidden="true">
          <SettingsIcon size={18} />
        </span>
      </button>
      <span class="sr-only" role="status" aria-live="polite">
        {reason ? `${t(derived.stateLabelKey)}: ${t(reason)}` : t(derived.stateLabelKey)}
        {tidyNote && ` ${t(tidyNote)}`}
      </span>
    </>
  );
}

function CopyView() {
  const { snapshot, pageError, busy, texts, bridge, run } = usePage();
  const { t } = texts;
  const result = snapshot!.dictation;
  const id = typeof result.id === 'string' ? result.id : '';
  // A manual result waits by choice; any other waits because it was not typed: the page
  // says why, and whether it is on the clipboard already.
  const message = result.delivery?.message;
  const manual = message === 'manual_copy';
  return (
    <section class="copy-view" aria-labelledby="copy-heading">
      <div class="copy-head">
        <h1 id="copy-heading">
          <CheckIcon size={16} />
          <span>{t('manualReady')}</span>
        </h1>
        <button
          type="button"
          class="icon-button"
          aria-label={t('openSettings')}
          title={t('openSettings')}
          onClick={() => openSettings(() => bridge.invoke('open_settings'))}
        >
          <SettingsIcon size={16} />
        </button>
      </div>
      <div class="copy-text" dir="auto" tabIndex={0}>
        {result.text}
      </div>
      {pageError ? (
        <p class="copy-error" role="alert">
          {t('manualCopyFailed')}
        </p>
      ) : manual ? (
        <p class="copy-hint">{t('manualCopyHint')}</p>
      ) : (
        <p class="copy-hint">
          {t(typeof message === 'string' ? message : '')}
          {result.delivery?.copied === true && ` ${t('manualOnClipboard')}`}
        </p>
      )}
      <div class="copy-buttons">
        <button type="button" class="primary" disabled={busy} onClick={() => run('copy_result', { resultId: id })}>
          <CopyIcon size={16} />
          <span>{busy ? t('copying') : t('copy')}</span>
        </button>
        <button
          type="button"
          class="button"
          disabled={busy}
          aria-label={t('dismissResult')}
          title={t('dismissResult')}
          onClick={() => run('dismiss_overlay_result', { resultId: id })}
        >
          <CloseIcon size={16} />
          <span>{t('close')}</span>
        </button>
      </div>
    </section>
  );
}

export function OverlayPage() {
  const { derived, texts } = usePage();
  useEffect(() => {
    document.documentElement.lang = texts.language;
  }, [texts.language]);
  return <div class="page overlay-page">{derived.waitingForManualCopy ? <CopyView /> : <StatusBar />}</div>;
}

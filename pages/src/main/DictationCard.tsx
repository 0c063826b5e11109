// The dictation card: live status, level meter, the record button in hold or
// toggle behaviour, the shortcut display and the notes about the shortcut.

import type { JSX } from 'preact';
import { useRef } from 'preact/hooks';
import { shortcutCaps } from '../core';
import { waylandTypingOffered } from '../setup';
import { usePage } from '../pageCore';
import { LevelMeter } from '../components/LevelMeter';
import { ArrowIcon, MicIcon, StopIcon } from '../components/icons';

function RecordButton() {
  const { working, snapshot, derived, texts, bridge, run, startDictation, setHeld, isHeld } = usePage();
  const startAttempt = useRef<Promise<boolean> | null>(null);
  const { t } = texts;
  const hold = (working?.mode ?? snapshot!.settings.mode) !== 'toggle';
  const recording = derived.phase === 'recording';
  const held = isHeld();
  const disabled = (!derived.canRecord && !held) || (derived.active && derived.phase !== 'recording' && !held);
  const label = recording ? (hold ? t('holdHint') : t('stop')) : hold ? t('hold') : t('toggle');
  const name = recording ? t('stop') : hold ? t('hold') : t('toggle');

  const press = () => {
    if (isHeld()) return;
    setHeld(true);
    const attempt = startDictation();
    startAttempt.current = attempt;
  };
  const release = () => {
    if (!isHeld()) return;
    setHeld(false);
    const attempt = startAttempt.current;
    startAttempt.current = null;
    void (async () => {
      // When the start was refused before the release, the stop goes out quietly so
      // that the refusal stays in the notice instead of being cleared at once.
      const settled = await Promise.race([attempt, Promise.resolve('pending' as const)]);
      if (settled === false) bridge.invoke('stop_dictation').catch(() => undefined);
      else await run('stop_dictation');
    })();
  };

  const holdHandlers: Partial<JSX.HTMLAttributes<HTMLButtonElement>> = hold
    ? {
        onPointerDown: (event) => {
          if (event.button !== 0 || disabled) return;
          event.currentTarget.setPointerCapture?.(event.pointerId);
          press();
        },
        onPointerUp: release,
        onPointerCancel: release,
        onLostPointerCapture: release,
        onKeyDown: (event) => {
          if (event.key !== ' ' && event.key !== 'Enter') return;
          event.preventDefault();
          if (!event.repeat && !disabled) press();
        },
        onKeyUp: (event) => {
          if (event.key !== ' ' && event.key !== 'Enter') return;
          event.preventDefault();
          release();
        },
        onContextMenu: (event) => event.preventDefault(),
      }
    : {
        onClick: () => {
          if (recording) void run('stop_dictation');
          else void startDictation();
        },
      };

  return (
    <button
      type="button"
      class={`record-button${recording ? ' recording' : ''}${held ? ' held' : ''}`}
      disabled={disabled}
      aria-label={name}
      {...holdHandlers}
    >
      {recording ? <StopIcon size={26} /> : <MicIcon size={26} />}
      <span>{label}</span>
    </button>
  );
}

function ShortcutDisplay() {
  const { snapshot, working, texts } = usePage();
  const { t } = texts;
  const shortcut = snapshot!.shortcut;
  // The desktop's own description of the trigger, except where GNOME runs our entry: its
  // description is a sentence (shown in the setup card) and the keys are the settings' own.
  const described = shortcut?.available === true && shortcut.desktop !== 'gnome';
  const text = described ? shortcut.description : (working?.shortcut ?? snapshot!.settings.shortcut);
  const hold = (working?.mode ?? snapshot!.settings.mode) !== 'toggle';
  return (
    <div class="shortcut-display">
      <div class="caps">
        {shortcutCaps(typeof text === 'string' ? text : '').map((cap, i) => (
          <kbd key={i}>{cap}</kbd>
        ))}
      </div>
      <p class="small muted">{hold ? t('holdHint') : t('toggleHint')}</p>
    </div>
  );
}

function UsedUpPanel() {
  const { snapshot, texts, run } = usePage();
  const { t } = texts;
  return (
    <div class="used-up">
      <h3>{t('exhausted')}</h3>
      <p>{t('exhaustedBody')}</p>
      {snapshot!.account.quota?.plan === 'free' && <p class="small">{t('premiumHours')}</p>}
      <button type="button" class="primary" onClick={() => run('open_page', { page: 'plans' })}>
        <span>{t('plans')}</span>
        <ArrowIcon />
      </button>
    </div>
  );
}

export function DictationCard() {
  const { snapshot, derived, texts, run, audioLevel, recordingSeconds } = usePage();
  const { t } = texts;
  const phase = derived.phase;
  const dictation = snapshot!.dictation;
  const maxSeconds = typeof dictation?.max_seconds === 'number' ? dictation.max_seconds : 120;
  const meterForm = phase === 'recording' ? 'active' : phase === 'transcribing' ? 'thinking' : 'idle';
  const shortcut = snapshot!.shortcut;
  return (
    <section class={`card dictation phase-${derived.stateLabelKey === 'errorTitle' ? 'error' : derived.stateLabelKey}`} aria-label="Dictation">
      <div class="status-line">
        <span class="dot" aria-hidden="true" />
        <span class="state-label" role="status" aria-live="polite">
          {t(derived.stateLabelKey)}
        </span>
        {phase === 'recording' && (
          <span class="timer">
            {recordingSeconds}s / {maxSeconds}s
          </span>
        )}
      </div>
      <LevelMeter level={audioLevel} form={meterForm} />
      {derived.allowanceUsedUp && !derived.active ? (
        <UsedUpPanel />
      ) : (
        <div class="record-area">
          <RecordButton />
          <ShortcutDisplay />
          <p class="hint">{t('hint')}</p>
          <p class="small muted">{t('limit')}</p>
        </div>
      )}
      {derived.active && (
        <button type="button" class="text-button cancel" onClick={() => run('cancel_dictation')}>
          {t('cancel')}
        </button>
      )}
      {shortcut?.available === false && (
        <p class="note">
          {t('shortcutUnavailable')} {shortcut.description}
        </p>
      )}
      {snapshot!.wayland === true && (
        <p class="note">{t(waylandTypingOffered(snapshot!.permissions) ? 'waylandTyping' : 'wayland')}</p>
      )}
    </section>
  );
}

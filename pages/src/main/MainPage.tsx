// The main window: header, notice, welcome or setup and dictation cards, the
// pending notice, the last result, the allowance (or the note on the service on
// this computer, which has none), the history when the user keeps one, the
// settings form, the personal vocabulary and the footer.

import { useEffect } from 'preact/hooks';
import { LOADING_TEXT, allowancePercent, deliveryTextKey, formatRemaining, formatResetDate, hasAllowance, noticeButtons, planKey } from '../core';
import { usePage } from '../pageCore';
import { coreSentence } from '../texts';
import { ArrowIcon, CheckIcon, MicIcon, ShieldIcon } from '../components/icons';
import { DictationCard } from './DictationCard';
import { DeviceSetupCard } from './DeviceSetupCard';
import { HistoryCard, keptSentenceKey } from './HistoryCard';
import { SettingsForm } from './SettingsForm';
import { VocabularyCard } from './VocabularyCard';

export function BrandMark({ size = 38 }: { size?: number }) {
  return (
    <span class="brand-mark" style={{ width: `${size}px`, height: `${size}px` }} aria-hidden="true">
      <MicIcon size={Math.round(size * 0.55)} />
    </span>
  );
}

export function LoadingView() {
  const { pageError } = usePage();
  return (
    <div class="loading">
      <BrandMark size={52} />
      <p role="status" aria-live="polite">
        {pageError || LOADING_TEXT}
      </p>
    </div>
  );
}

function Header() {
  const { snapshot, derived, texts, busy, run } = usePage();
  const { t } = texts;
  const channel = snapshot!.release_channel === 'stable' ? 'DESKTOP' : t('tag');
  const plan = planKey(snapshot!.account.quota);
  // The service on this computer has no plan, whatever its quota says.
  const pill = derived.localService ? t('localServiceName') : plan ? t(plan) : 'Connected';
  return (
    <header class="header">
      <div class="brand">
        <BrandMark />
        <div>
          <div class="brand-name">Talvira</div>
          <div class="brand-line">
            {channel} · {snapshot!.version}
          </div>
        </div>
      </div>
      <div class="header-right">
        {derived.connected ? (
          <>
            <span class="pill">{pill}</span>
            <button type="button" class="text-button" disabled={busy || derived.active} onClick={() => run('sign_out')}>
              {t('signout')}
            </button>
          </>
        ) : (
          <span class="pill">{snapshot!.version}</span>
        )}
      </div>
    </header>
  );
}

function Notice() {
  const { snapshot, derived, texts, run } = usePage();
  const { t } = texts;
  const text = derived.noticeText;
  if (!text) return null;
  const buttons = noticeButtons(text, snapshot!.platform, derived.connected);
  return (
    <div class="notice" role="alert">
      <h2>{t('errorTitle')}</h2>
      <p>{coreSentence(text, texts)}</p>
      {(buttons.permission || buttons.accessibility || buttons.refresh) && (
        <div class="notice-buttons">
          {buttons.permission && (
            <button type="button" class="button" onClick={() => run('open_page', { page: 'microphone' })}>
              {t('permission')}
            </button>
          )}
          {buttons.accessibility && (
            <button type="button" class="button" onClick={() => run('open_page', { page: 'accessibility' })}>
              {t('accessibility')}
            </button>
          )}
          {buttons.refresh && (
            <button type="button" class="button" onClick={() => run('refresh_quota')}>
              {t('refresh')}
            </button>
          )}
        </div>
      )}
    </div>
  );
}

function WelcomeCard() {
  const { snapshot, texts, busy, run } = usePage();
  const { t } = texts;
  const connecting = snapshot!.account.connecting === true;
  return (
    <section class="card welcome" aria-labelledby="welcome-heading">
      <span class="welcome-icon" aria-hidden="true">
        <MicIcon size={34} />
      </span>
      <h2 id="welcome-heading">{t('setup')}</h2>
      <p class="lead">{t('setupBody')}</p>
      <button type="button" class="primary wide" disabled={busy || connecting} onClick={() => run('start_login')}>
        <span>{connecting ? t('browser') : t('start')}</span>
        <ArrowIcon />
      </button>
      <p class="muted">{t('login')}</p>
      <p class="muted">{t('beforePermissionSetup')}</p>
      <p class="muted with-icon">
        <ShieldIcon size={16} />
        <span>{t('private')}</span>
      </p>
    </section>
  );
}

function PendingNotice() {
  const { texts, busy, run, reloadSnapshot } = usePage();
  const { t } = texts;
  return (
    <section class="pending-notice" aria-label={t('pending')}>
      <p>{t('pending')}</p>
      <div class="row">
        <button type="button" class="primary" disabled={busy} onClick={() => run('recover_result')}>
          {t('recover')}
        </button>
        <button
          type="button"
          class="button"
          disabled={busy}
          onClick={async () => {
            if (await run('discard_result')) await reloadSnapshot();
          }}
        >
          {t('discard')}
        </button>
      </div>
    </section>
  );
}

function ResultCard() {
  const { snapshot, derived, texts, busy, run, showToast } = usePage();
  const { t } = texts;
  const last = snapshot!.last!;
  const billed = typeof last.billed_seconds === 'number' ? last.billed_seconds : 0;
  const delivered = last.delivery?.inserted === true || last.delivery?.copied === true;
  return (
    <section class="card result" aria-labelledby="result-heading">
      <div class="card-head">
        <h2 id="result-heading">{t('last')}</h2>
        <span class="chip">{billed}s</span>
      </div>
      <div class="result-text" dir="auto" tabIndex={0}>
        {last.text}
      </div>
      <p class={`delivery${delivered ? ' done' : ''}`}>
        {delivered ? <CheckIcon size={16} /> : <ShieldIcon size={16} />}
        <span>{t(deliveryTextKey(last.delivery))}</span>
      </p>
      <div class="row">
        <button
          type="button"
          class="primary"
          onClick={async () => {
            if (await run('copy_result')) showToast(t('copied'));
          }}
        >
          {t('copy')}
        </button>
        <button type="button" class="text-button" disabled={derived.active || busy} onClick={() => run('clear_result')}>
          {t('clear')}
        </button>
      </div>
      <p class="small muted">{t(keptSentenceKey(snapshot!.settings))}</p>
    </section>
  );
}

function AllowanceCard() {
  const { snapshot, derived, texts } = usePage();
  const { t, language } = texts;
  const quota = snapshot!.account.quota!;
  const percent = allowancePercent(quota);
  const resetDate = formatResetDate(quota.reset_at, language);
  return (
    <section class="card allowance" aria-labelledby="allowance-heading">
      <div class="card-head">
        <h2 id="allowance-heading">{t('quota')}</h2>
        <span class="allowance-left">
          <strong>{formatRemaining(derived.remainingSeconds)}</strong> {t('remaining')}
        </span>
      </div>
      <div
        class="allowance-bar"
        role="progressbar"
        aria-label={t('quota')}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <span style={{ width: `${percent}%` }} />
      </div>
      <p class="small muted">
        {t('shared')}
        {resetDate && (
          <>
            {' · '}
            {t('reset')} {resetDate}
          </>
        )}
      </p>
      <ServiceNote />
    </section>
  );
}

/** The card in place of the allowance while dictation runs on this computer. */
function LocalServiceCard() {
  const { snapshot, texts } = usePage();
  const { t } = texts;
  const server = snapshot!.settings.local_engine === 'server';
  return (
    <section class="card local-service" aria-labelledby="local-service-heading">
      <div class="card-head">
        <h2 id="local-service-heading">{t('dictationService')}</h2>
      </div>
      <p class="small muted">{t(server ? 'localServiceServerNote' : 'localServiceNote')}</p>
      <ServiceNote />
    </section>
  );
}

/** The sentence and refresh button while the quota says dictation is unavailable. */
function ServiceNote() {
  const { snapshot, derived, texts, run } = usePage();
  const { t } = texts;
  const quota = snapshot!.account.quota;
  if (!quota || typeof quota !== 'object' || quota.dictation_available === true || derived.active) return null;
  return (
    <p class="service-note">
      <span>{t('service')}</span>{' '}
      <button type="button" class="text-button" onClick={() => run('refresh_quota')}>
        {t('refresh')}
      </button>
    </p>
  );
}

function Footer() {
  const { derived, texts, run } = usePage();
  const { t } = texts;
  return (
    <footer class="footer">
      <div class="footer-left">
        <ShieldIcon size={16} />
        <div>
          <div>{t('background')}</div>
          <div class="small muted">{t('quitHint')}</div>
        </div>
      </div>
      <nav class="footer-right" aria-label="Talvira">
        {derived.connected && (
          <button type="button" class="text-button" onClick={() => run('open_page', { page: 'connections' })}>
            {t('manage')}
          </button>
        )}
        <button type="button" class="text-button" onClick={() => run('open_page', { page: 'privacy' })}>
          {t('privacy')}
        </button>
        <button type="button" class="text-button" onClick={() => run('quit_app')}>
          {t('quit')}
        </button>
      </nav>
    </footer>
  );
}

export function Toast() {
  const { toast } = usePage();
  return (
    <div class="toast-region" role="status" aria-live="polite">
      {toast && (
        <div class="toast">
          <CheckIcon size={16} />
          <span>{toast}</span>
        </div>
      )}
    </div>
  );
}

/** Scrolls the setup card into view when it needs attention, else the settings form. */
function revealSettings(): void {
  const target =
    document.querySelector<HTMLElement>('[data-setup-needed="true"]') ?? document.getElementById('settings-form');
  if (!target) return;
  const reduce = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  target.scrollIntoView({ behavior: reduce ? 'auto' : 'smooth', block: 'center' });
  target.focus({ preventScroll: true });
}

export function MainPage() {
  const core = usePage();
  const { snapshot, derived, texts, bridge, onOpenSettings } = core;
  const { t } = texts;

  useEffect(() => {
    onOpenSettings(revealSettings);
    return () => onOpenSettings(null);
  }, [onOpenSettings]);

  useEffect(() => {
    document.documentElement.lang = texts.language;
  }, [texts.language]);

  if (!snapshot) {
    return (
      <div class="page main-page">
        {bridge.preview && <div class="preview-banner">{t('preview')}</div>}
        <LoadingView />
      </div>
    );
  }

  const last = snapshot.last;
  const showResult = !!last && typeof last.text === 'string' && last.text !== '';
  const showAllowance = derived.connected && hasAllowance(snapshot);

  return (
    <div class="page main-page">
      {bridge.preview && <div class="preview-banner">{t('preview')}</div>}
      <div class="content">
        <Header />
        <div class="intro">
          <h1>{t('title')}</h1>
          <p>{t('subtitle')}</p>
        </div>
        <Notice />
        <div class="columns">
          <main class="main-column">
            {derived.connected ? (
              <>
                <DeviceSetupCard />
                <DictationCard />
              </>
            ) : (
              <WelcomeCard />
            )}
            {derived.pendingShown && <PendingNotice />}
            {showResult && <ResultCard />}
            {showAllowance && <AllowanceCard />}
            {derived.connected && derived.localService && <LocalServiceCard />}
            {snapshot.settings.history === true && <HistoryCard />}
          </main>
          <aside class="settings-column">
            <SettingsForm />
            <VocabularyCard />
          </aside>
        </div>
        <Footer />
      </div>
      <Toast />
    </div>
  );
}

// The device setup card: walks a connected user through microphone access,
// typing into other apps and, on Wayland, the system shortcut. It lives while
// the account is connected; its setup reports are sent at most once per life.

import { useEffect, useRef, useState } from 'preact/hooks';
import type { CommandName } from '../bridge';
import { usePage } from '../pageCore';
import { SetupReporter, badgeTone, isSetupReady, microphoneState, typingState, waylandTypingOffered } from '../setup';
import type { Permissions } from '../types';

type SetupCommand =
  | 'request_microphone_permission'
  | 'request_insertion_permission'
  | 'request_shortcut_permission'
  | 'add_gnome_shortcut'
  | 'remove_gnome_shortcut'
  | 'get_permissions'
  | 'open_page:microphone'
  | 'open_page:accessibility';

function Badge({ value, text }: { value: string; text: string }) {
  return <span class={`badge badge-${badgeTone(value)}`}>{text}</span>;
}

export function DeviceSetupCard() {
  const { snapshot, derived, texts, bridge, run, setSnapshot, setWorking, showToast } = usePage();
  const { t, permission } = texts;
  const [running, setRunning] = useState<SetupCommand | ''>('');
  const runningRef = useRef<SetupCommand | ''>('');
  const reporter = useRef(new SetupReporter());

  const platform = snapshot!.platform;
  const wayland = snapshot!.wayland === true;
  const macos = platform === 'macos';
  const micState = microphoneState(snapshot!.permissions);
  const typing = typingState(snapshot!.permissions, wayland, platform);
  const savedOutput = snapshot!.settings.output;
  const ready = isSetupReady(micState, savedOutput, typing);
  // macOS asks for Accessibility access; a Wayland desktop whose portal offers typing
  // asks through its own dialog.
  const offerTyping = (macos && typing !== 'granted') || (wayland && typing === 'not_granted');
  const [expanded, setExpanded] = useState(!ready);

  useEffect(() => {
    setExpanded(!ready);
  }, [ready]);

  useEffect(() => {
    for (const event of reporter.current.shown(ready)) {
      bridge.invoke('report_setup_event', { event }).catch(() => undefined);
    }
  }, [bridge, ready]);

  const acting = running !== '';
  const requestDisabled = acting || derived.active || !derived.connected;
  const openDisabled = acting || derived.active;

  const action = async (which: SetupCommand) => {
    if (runningRef.current !== '' || derived.active) return;
    runningRef.current = which;
    setRunning(which);
    try {
      if (which === 'open_page:microphone') await run('open_page', { page: 'microphone' });
      else if (which === 'open_page:accessibility') await run('open_page', { page: 'accessibility' });
      else await run(which as CommandName & SetupCommand);
      try {
        const permissions = await bridge.invoke('get_permissions');
        if (permissions && typeof permissions === 'object' && Object.keys(permissions).length > 0) {
          setSnapshot((current) => ({ ...current, permissions: permissions as Permissions }));
        }
      } catch {
        // The card keeps the permissions it has.
      }
    } finally {
      runningRef.current = '';
      setRunning('');
    }
  };

  const useOutput = async (output: 'clipboard' | 'manual') => {
    const outcome = await run('save_settings', { settings: { ...snapshot!.settings, output } });
    if (!outcome) return;
    const stored = outcome.value;
    setSnapshot((current) => ({ ...current, settings: stored }));
    setWorking((current) => ({ ...current, output: stored.output }));
  };

  const shortcut = snapshot!.shortcut;
  // Wayland: the portal's approval, GNOME's own custom shortcuts, or a command the user
  // binds in the desktop's keyboard settings.
  const desktop = wayland ? shortcut?.desktop : undefined;
  const shortcutMissing = wayland && (desktop === undefined || desktop === 'portal') && shortcut?.available === false;
  const commandInput = useRef<HTMLInputElement>(null);

  const copyCommand = async () => {
    const command = shortcut?.command ?? '';
    let copied = false;
    try {
      await navigator.clipboard.writeText(command);
      copied = true;
    } catch {
      // Without the asynchronous clipboard, the selected field is copied.
      const input = commandInput.current;
      if (input) {
        input.focus();
        input.select();
        copied = document.execCommand('copy');
      }
    }
    if (copied) showToast(t('copied'));
  };

  return (
    <section
      class="card setup"
      id="device-setup"
      tabIndex={-1}
      data-setup-needed={ready ? 'false' : 'true'}
      aria-labelledby="setup-heading"
    >
      <div class="card-head">
        <h2 id="setup-heading">{t('deviceSetup')}</h2>
        <span class={`badge ${ready ? 'badge-green' : 'badge-amber'}`}>{ready ? t('deviceReady') : t('setupNeeded')}</span>
      </div>
      <div class="setup-toggle">
        <button
          type="button"
          class="text-button toggle-details"
          aria-expanded={expanded}
          aria-controls="setup-details"
          onClick={() => setExpanded(!expanded)}
        >
          {expanded ? t('hideSetup') : t('reviewSetup')}
        </button>
      </div>
      {expanded && (
        <div id="setup-details" class="setup-details">
          <p class="muted">{t('permissionsIntro')}</p>
          <div class="setup-row">
            <div class="setup-row-head">
              <h3>{t('microphone')}</h3>
              <Badge value={micState} text={permission(micState)} />
            </div>
            <p class="small muted">{macos ? t('microphonePermissionBody') : t('microphoneTestBody')}</p>
            <div class="row">
              <button
                type="button"
                class="button"
                disabled={requestDisabled}
                onClick={() => action('request_microphone_permission')}
              >
                {running === 'request_microphone_permission'
                  ? t('checking')
                  : macos
                    ? t('allowMicrophone')
                    : t('testMicrophone')}
              </button>
              {['denied', 'restricted', 'unavailable'].includes(micState) && platform !== 'linux' && (
                <button type="button" class="button" disabled={openDisabled} onClick={() => action('open_page:microphone')}>
                  {t('permission')}
                </button>
              )}
            </div>
          </div>
          <div class="setup-row">
            <div class="setup-row-head">
              <h3>{t('typingPermission')}</h3>
              <Badge value={typing} text={permission(typing)} />
            </div>
            <p class="small muted">
              {wayland
                ? t(waylandTypingOffered(snapshot!.permissions) ? 'typingWaylandPortal' : 'typingWayland')
                : macos
                  ? t('typingPermissionBody')
                  : t('typingPermissionOther')}
            </p>
            <div class="row wrap">
              {offerTyping && (
                <button
                  type="button"
                  class="button"
                  disabled={requestDisabled}
                  onClick={() => action('request_insertion_permission')}
                >
                  {t('enableTyping')}
                </button>
              )}
              {macos && typing !== 'granted' && (
                <button type="button" class="button" disabled={openDisabled} onClick={() => action('open_page:accessibility')}>
                  {t('accessibility')}
                </button>
              )}
              {savedOutput !== 'clipboard' && (
                <button type="button" class="button" disabled={requestDisabled} onClick={() => useOutput('clipboard')}>
                  {t('useClipboard')}
                </button>
              )}
              {savedOutput !== 'manual' && (
                <button type="button" class="button" disabled={requestDisabled} onClick={() => useOutput('manual')}>
                  {t('useManual')}
                </button>
              )}
            </div>
          </div>
          <p class="small muted">{t('clipboardPermissionBody')}</p>
          {macos && typing !== 'granted' && <p class="small muted">{t('permissionRepair')}</p>}
          {micState === 'restricted' && (
            <p class="small status-message" role="status">
              {t('managedPermission')}
            </p>
          )}
          {shortcutMissing && (
            <div class="setup-row">
              <h3>{t('shortcut')}</h3>
              <p class="small muted">{t('portalPermissionBody')}</p>
              <div class="row">
                <button
                  type="button"
                  class="button"
                  disabled={requestDisabled}
                  onClick={() => action('request_shortcut_permission')}
                >
                  {t('enableShortcut')}
                </button>
              </div>
            </div>
          )}
          {desktop === 'gnome' && (
            <div class="setup-row" data-shortcut-row="gnome">
              <h3>{t('shortcut')}</h3>
              {shortcut?.added === true ? (
                <>
                  <p class="small muted" role="status">
                    {t('gnomeShortcutAdded')} {shortcut.description}
                  </p>
                  <div class="row">
                    <button
                      type="button"
                      class="text-button"
                      disabled={requestDisabled}
                      onClick={() => action('remove_gnome_shortcut')}
                    >
                      {t('removeGnomeShortcut')}
                    </button>
                  </div>
                </>
              ) : (
                <>
                  <p class="small muted">{t('gnomeShortcutBody')}</p>
                  <div class="row">
                    <button
                      type="button"
                      class="button"
                      disabled={requestDisabled}
                      onClick={() => action('add_gnome_shortcut')}
                    >
                      {t('addGnomeShortcut')}
                    </button>
                  </div>
                </>
              )}
              {shortcut?.key_repeat === false && <p class="small muted">{t('gnomeNoKeyRepeat')}</p>}
            </div>
          )}
          {desktop === 'command' && (
            <div class="setup-row" data-shortcut-row="command">
              <h3>{t('shortcut')}</h3>
              <p class="small muted">{t('commandShortcutBody')}</p>
              <div class="row">
                <input
                  ref={commandInput}
                  class="command"
                  type="text"
                  readOnly
                  aria-label={t('shortcutCommand')}
                  value={shortcut?.command ?? ''}
                />
                <button type="button" class="button" onClick={() => void copyCommand()}>
                  {t('copyCommand')}
                </button>
              </div>
            </div>
          )}
          <div class="setup-footer">
            <button type="button" class="button" disabled={openDisabled} onClick={() => action('get_permissions')}>
              {t('checkPermissions')}
            </button>
            <p class="small muted">{t('diagnosticsPrivacy')}</p>
          </div>
        </div>
      )}
    </section>
  );
}

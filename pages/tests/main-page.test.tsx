import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeCore, button, choose, click, connected, dispatch, hasButton, mount, settle, text, type Mounted } from './harness';
import { snapshot } from './fixtures';
import { textsFor } from '../src/texts';
import type { Quota } from '../src/types';

let mounted: Mounted | undefined;
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
  vi.useRealTimers();
});

describe('start-up', () => {
  it('subscribes to every event before asking for the state, and unsubscribes on leaving', async () => {
    const core = new FakeCore();
    let answer!: (value: unknown) => void;
    core.answers.get_state = () => new Promise((resolve) => (answer = resolve));
    mounted = await mount(core);
    expect(core.log.slice(0, 14)).toEqual([
      'listen dictation-state',
      'listen account-state',
      'listen settings-state',
      'listen shortcut-state',
      'listen permission-state',
      'listen audio-level',
      'listen open-settings',
      'listen request-refused',
      'listen server-key-state',
      'listen tidy-key-state',
      'listen dictation-partial',
      'listen model-state',
      'listen engine-fallback',
      'invoke get_state',
    ]);
    expect(text(mounted.root)).toContain('Opening Talvira…');
    answer(snapshot());
    await settle();
    expect(text(mounted.root)).toContain('Connect & get started');
    mounted.unmount();
    mounted = undefined;
    expect(core.listenerCount()).toBe(0);
  });

  it('shows the start failure when the state cannot be loaded', async () => {
    const core = new FakeCore();
    core.answers.get_state = () => {
      throw 'boom';
    };
    mounted = await mount(core);
    expect(text(mounted.root)).toContain('Could not start the app. Close and reopen Talvira.');
  });

  it('takes the snapshot from a reload caused by an event before the first answer', async () => {
    const core = new FakeCore(connected());
    let first = true;
    const pending = new Promise(() => undefined);
    core.answers.get_state = () => (first ? ((first = false), pending) : structuredClone(core.state));
    mounted = await mount(core);
    expect(text(mounted.root)).toContain('Opening Talvira…');
    await core.emit('account-state', { connected: true, connecting: false, quota: null, error: null });
    expect(text(mounted.root)).toContain('Opening Talvira…');
    await core.emit('dictation-state', { phase: 'idle' });
    expect(text(mounted.root)).toContain('Ready when you are');
  });
});

describe('header and account', () => {
  it.each([
    ['premium', 'Premium'],
    ['api', 'API Plan'],
    ['enterprise', 'Connected'],
    [undefined, 'Connected'],
  ])('shows plan %s as %s', async (plan, label) => {
    const state = connected();
    state.account.quota = { ...state.account.quota, plan } as never;
    mounted = await mount(new FakeCore(state));
    expect(mounted.root.querySelector('.header .pill')?.textContent).toBe(label);
  });

  it('removes the result card at once when the account disconnects', async () => {
    const core = new FakeCore(connected({ last: { phase: 'success', text: 'Hello there', id: 'r1', billed_seconds: 3 } }));
    mounted = await mount(core);
    expect(text(mounted.root)).toContain('Hello there');
    core.answers.get_state = () => new Promise(() => undefined);
    await core.emit('account-state', { connected: false, connecting: false, quota: null, error: null });
    expect(text(mounted.root)).not.toContain('Hello there');
    expect(text(mounted.root)).toContain('Connect & get started');
  });

  it('reads "Continue in your browser…" and cannot be pressed while a sign-in runs', async () => {
    const core = new FakeCore(snapshot({ account: { connected: false, connecting: true, quota: null, error: null } }));
    mounted = await mount(core);
    expect(button(mounted.root, 'Continue in your browser…').disabled).toBe(true);
  });
});

describe('account card by dictation service', () => {
  const account = (service: string, quota: Quota) =>
    connected({
      settings: { ...snapshot().settings, service },
      permissions: { microphone: 'granted', insertion: 'available' },
      account: { connected: true, connecting: false, quota, error: null },
    });
  const card = (root: HTMLElement) => text(root.querySelector<HTMLElement>('.main-column')!);

  // The service on this computer has no plan and no allowance, whatever its quota carries.
  it.each<[string, Quota, string, boolean]>([
    ['its own quota', { dictation_available: true }, 'en', false],
    ['its own quota', { dictation_available: true }, 'de', false],
    ['a hosted quota left over', { plan: 'free', dictation_remaining_seconds: 0.5, total_included_seconds: 3600, reset_at: '2027-01-05T00:00:00Z', dictation_available: true }, 'en', false],
    ['dictation unavailable', { dictation_available: false }, 'en', true],
  ])('this computer with %s %j in %s tells it runs offline without a limit', async (_name, quota, language, unavailable) => {
    const { t } = textsFor(language);
    const core = new FakeCore(account('local', quota));
    mounted = await mount(core, { language });
    const { root } = mounted;
    expect(root.querySelector('.header .pill')?.textContent).toBe(t('localServiceName'));
    expect(text(root.querySelector<HTMLElement>('.local-service')!)).toContain(t('localServiceNote'));
    expect(root.querySelector('[role="progressbar"]')).toBeNull();
    for (const key of ['free', 'quota', 'remaining', 'reset', 'exhausted', 'premiumHours', 'plans']) {
      expect(text(root), key).not.toContain(t(key));
    }
    expect(card(root)).not.toMatch(/\d+m\b|\b5 Jan/);
    expect(button(root, t('hold')).disabled).toBe(false);
    expect(card(root).includes(t('service'))).toBe(unavailable);
  });

  it.each<[string, Quota, string, string[]]>([
    ['its allowance', { plan: 'premium', dictation_remaining_seconds: 3240, total_included_seconds: 3600, reset_at: '2027-01-05T00:00:00Z', dictation_available: true }, 'Premium', ['54m remaining', 'Resets 5 Jan']],
    // A quota without figures has nothing left, as always on the hosted service.
    ['no figures', { dictation_available: true }, 'Connected', ['0m remaining', 'You’ve used your audio allowance.', 'See Premium plans']],
  ])('the hosted service with %s shows plan and allowance', async (_name, quota, pill, shown) => {
    mounted = await mount(new FakeCore(account('talvira', quota)));
    const { root } = mounted;
    expect(root.querySelector('.header .pill')?.textContent).toBe(pill);
    expect(root.querySelector('[role="progressbar"]')).not.toBeNull();
    for (const part of shown) expect(card(root)).toContain(part);
    expect(root.querySelector('.local-service')).toBeNull();
  });

  it('follows the saved service, not an unsaved choice in the form', async () => {
    const core = new FakeCore(account('talvira', { plan: 'free', dictation_remaining_seconds: 600, dictation_available: true }));
    core.answers.get_local_service = () => ({ available: true });
    mounted = await mount(core);
    await choose(mounted.root.querySelector<HTMLSelectElement>('#setting-service')!, 'local');
    expect(mounted.root.querySelector('.header .pill')?.textContent).toBe('Free');
    await core.emit('settings-state', { ...core.state.settings, service: 'local' });
    await core.emit('account-state', { connected: true, connecting: false, quota: { dictation_available: true }, error: null });
    expect(mounted.root.querySelector('.header .pill')?.textContent).toBe('This computer');
    expect(mounted.root.querySelector('[role="progressbar"]')).toBeNull();
    expect(button(mounted.root, 'Hold to dictate').disabled).toBe(false);
    // With a transcription server dictation is no longer offline.
    const note = () => text(mounted!.root.querySelector<HTMLElement>('.local-service')!);
    expect(note()).toContain('offline');
    await core.emit('settings-state', { ...core.state.settings, service: 'local', local_engine: 'server' });
    expect(note()).toContain('Dictation goes from this computer to your transcription server, without a time limit.');
  });
});

describe('texts', () => {
  it('speaks German for an Austrian browser and leaves core messages in English', async () => {
    const core = new FakeCore();
    core.answers.start_login = () => {
      throw 'Finish signing in in your browser first.';
    };
    mounted = await mount(core, { language: 'de-AT' });
    expect(text(mounted.root)).toContain('Deine Stimme. Direkt hier.');
    expect(document.documentElement.lang).toBe('de');
    await click(button(mounted.root, 'Verbinden & loslegen'));
    expect(text(mounted.root)).toContain('Zurück zum Diktieren');
    expect(text(mounted.root)).toContain('Finish signing in in your browser first.');
  });

  it('shows the engine’s failure sentences in the page language', async () => {
    const sentence =
      'The transcription engine is not available right now. Please try again in a moment. No audio time was used.';
    const core = new FakeCore(connected({ dictation: { phase: 'error', message: sentence } }));
    mounted = await mount(core, { language: 'de-AT' });
    const notice = mounted.root.querySelector<HTMLElement>('[role="alert"]')!;
    expect(text(notice)).toContain('Die Transkription ist gerade nicht erreichbar.');
    expect(text(notice)).not.toContain(sentence);
  });

  it('switches language as soon as the form changes it, before saving', async () => {
    mounted = await mount(new FakeCore());
    await choose(mounted.root.querySelector<HTMLSelectElement>('#setting-ui-language')!, 'de');
    expect(text(mounted.root)).toContain('Talvira beenden');
  });
});

describe('notice', () => {
  it('offers microphone settings for a microphone message in any case and refresh when connected', async () => {
    const core = new FakeCore(connected({ dictation: { phase: 'error', message: 'Microphone setup is not complete. Open Talvira and allow or test your MICROPHONE first.' } }));
    mounted = await mount(core);
    const notice = mounted.root.querySelector<HTMLElement>('[role="alert"]')!;
    expect(text(notice)).toContain('Let’s get you back to dictating');
    await click(button(notice, 'Open microphone settings'));
    expect(core.called('open_page').map((c) => c.args)).toEqual([{ page: 'microphone' }]);
    expect(hasButton(notice, 'Refresh status')).toBe(true);
    expect(hasButton(notice, 'Open Accessibility settings')).toBe(false);
  });

  it('is cleared by the next button command', async () => {
    const core = new FakeCore(connected({ last: { phase: 'success', text: 'Words', id: 'r1' } }));
    core.answers.copy_result = () => {
      throw 'Could not access the clipboard.';
    };
    mounted = await mount(core);
    await click(button(mounted.root, 'Copy text'));
    expect(text(mounted.root)).toContain('Could not access the clipboard.');
    core.answers.copy_result = () => null;
    await click(button(mounted.root, 'Copy text'));
    expect(text(mounted.root)).not.toContain('Could not access the clipboard.');
    expect(text(mounted.root)).toContain('Copied');
  });
});

describe('record button', () => {
  const ready = () => connected({ permissions: { microphone: 'granted', insertion: 'available' } });

  it('in hold mode starts on press, stops on release, and stops when the window loses focus', async () => {
    const core = new FakeCore(ready());
    mounted = await mount(core);
    const record = button(mounted.root, 'Hold to dictate');
    await dispatch(record, new PointerEvent('pointerdown', { button: 0, pointerId: 1, bubbles: true }));
    expect(core.called('start_dictation')).toHaveLength(1);
    await core.emit('dictation-state', { phase: 'recording', max_seconds: 120, request_id: 'q' });
    await dispatch(window, new Event('blur'));
    expect(core.called('stop_dictation')).toHaveLength(1);
    // The release that follows the lost focus does not stop twice.
    await dispatch(record, new PointerEvent('pointerup', { button: 0, pointerId: 1, bubbles: true }));
    expect(core.called('stop_dictation')).toHaveLength(1);
  });

  it('in hold mode follows Space without auto-repeat', async () => {
    const core = new FakeCore(ready());
    mounted = await mount(core);
    const record = button(mounted.root, 'Hold to dictate');
    await dispatch(record, new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
    await dispatch(record, new KeyboardEvent('keydown', { key: ' ', repeat: true, bubbles: true }));
    expect(core.called('start_dictation')).toHaveLength(1);
    await dispatch(record, new KeyboardEvent('keyup', { key: ' ', bubbles: true }));
    expect(core.called('stop_dictation')).toHaveLength(1);
  });

  it('keeps a refused start in the notice after the hold ends', async () => {
    const core = new FakeCore(ready());
    core.answers.start_dictation = () => {
      throw 'Recover or discard the pending result before starting another recording.';
    };
    mounted = await mount(core);
    const record = button(mounted.root, 'Hold to dictate');
    await dispatch(record, new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await dispatch(record, new KeyboardEvent('keyup', { key: 'Enter', bubbles: true }));
    expect(core.called('stop_dictation')).toHaveLength(1);
    expect(text(mounted.root)).toContain('Recover or discard the pending result before starting another recording.');
  });

  it('in toggle mode is disabled while uploading and stops while recording', async () => {
    const state = ready();
    state.settings.mode = 'toggle';
    state.dictation = { phase: 'uploading' };
    const core = new FakeCore(state);
    mounted = await mount(core);
    expect(button(mounted.root, 'Start dictating').disabled).toBe(true);
    await core.emit('dictation-state', { phase: 'recording', max_seconds: 60 });
    const stop = button(mounted.root, 'Stop & transcribe');
    expect(stop.disabled).toBe(false);
    await click(stop);
    expect(core.called('stop_dictation')).toHaveLength(1);
    expect(core.called('start_dictation')).toHaveLength(0);
  });

  it('gives way to the used-up panel below one second of allowance', async () => {
    const state = ready();
    state.account.quota = { plan: 'free', dictation_remaining_seconds: 0.5 };
    const core = new FakeCore(state);
    mounted = await mount(core);
    expect(hasButton(mounted.root, 'Hold to dictate')).toBe(false);
    expect(text(mounted.root)).toContain('Premium includes 15 audio hours per month.');
    await click(button(mounted.root, 'See Premium plans'));
    expect(core.called('open_page')[0].args).toEqual({ page: 'plans' });
  });
});

describe('timers', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'] });
  });

  it('counts recording seconds and refreshes the allowance every 30 s while connected', async () => {
    const core = new FakeCore(connected({ permissions: { microphone: 'granted' } }));
    mounted = await mount(core);
    await core.emit('dictation-state', { phase: 'recording', max_seconds: 90 });
    await vi.advanceTimersByTimeAsync(12_100);
    await settle();
    expect(text(mounted.root)).toContain('12s / 90s');
    await vi.advanceTimersByTimeAsync(18_000);
    expect(core.called('refresh_quota')).toHaveLength(1);
    await core.emit('account-state', { connected: false, connecting: false, quota: null, error: null });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.called('refresh_quota')).toHaveLength(1);
  });

  it('hides the toast after 2.6 s', async () => {
    const core = new FakeCore(connected({ last: { phase: 'success', text: 'Words', id: 'r1' } }));
    mounted = await mount(core);
    await click(button(mounted.root, 'Copy text'));
    expect(mounted.root.querySelector('.toast')?.textContent).toBe('Copied');
    await vi.advanceTimersByTimeAsync(2_500);
    expect(mounted.root.querySelector('.toast')).not.toBeNull();
    await vi.advanceTimersByTimeAsync(200);
    await settle();
    expect(mounted.root.querySelector('.toast')).toBeNull();
  });
});

describe('result and pending result', () => {
  it('drops the result card as soon as clearing succeeds', async () => {
    const core = new FakeCore(connected({ last: { phase: 'success', text: 'Words', id: 'r1', delivery: { inserted: false, copied: false, message: 'manual_copy' } } }));
    mounted = await mount(core);
    core.answers.get_state = () => new Promise(() => undefined);
    expect(text(mounted.root)).toContain('Your result is waiting in the small window.');
    await click(button(mounted.root, 'Clear'));
    expect(text(mounted.root)).not.toContain('Your last dictation');
  });

  it('reloads the snapshot after discarding', async () => {
    const core = new FakeCore(connected({ pending: 'p1' }));
    mounted = await mount(core);
    expect(text(mounted.root)).toContain('A recording is waiting for its result.');
    core.state.pending = null;
    await click(button(mounted.root, 'Discard'));
    expect(core.log.slice(-2)).toEqual(['invoke discard_result', 'invoke get_state']);
    expect(text(mounted.root)).not.toContain('A recording is waiting for its result.');
  });

  it('asks for permissions when the window regains focus', async () => {
    const core = new FakeCore(connected());
    core.answers.get_permissions = () => ({ microphone: 'granted', insertion: 'available' });
    mounted = await mount(core);
    expect(mounted.root.querySelector('#device-setup .badge')?.textContent).toBe('Review setup');
    await dispatch(window, new Event('focus'));
    expect(core.called('get_permissions')).toHaveLength(1);
    expect(mounted.root.querySelector('#device-setup .badge')?.textContent).toBe('Ready');
  });
});

describe('open-settings', () => {
  it('focuses the setup card while setup is needed, else the settings form', async () => {
    const core = new FakeCore(connected());
    mounted = await mount(core);
    await core.emit('open-settings', null);
    expect(document.activeElement?.id).toBe('device-setup');
    await core.emit('permission-state', { microphone: 'granted', insertion: 'available' });
    await core.emit('open-settings', null);
    expect(document.activeElement?.id).toBe('settings-form');
  });
});

describe('shortcut keys on the dictation card', () => {
  it('shows the settings’ keys where GNOME runs the shortcut, and the desktop’s trigger elsewhere', async () => {
    const caps = async (shortcut: Record<string, unknown>) => {
      const core = new FakeCore(connected({ wayland: true, shortcut: shortcut as never }));
      const view = await mount(core);
      const keys = [...view.root.querySelectorAll('.shortcut-display kbd')].map((k) => k.textContent);
      view.unmount();
      return keys;
    };
    const plain = await caps({ available: true, description: 'Control+Alt+Space', wayland: true });
    expect(plain.length).toBe(3);
    expect(await caps({ available: true, description: 'Control+Alt+Space (GNOME runs this shortcut)', wayland: true, desktop: 'gnome' })).toEqual(plain);
    expect(await caps({ available: true, description: 'Ctrl+Alt+K', wayland: true, desktop: 'portal' })).not.toEqual(plain);
  });
});

import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'preact/test-utils';
import { FakeCore, button, choose, click, connected, dispatch, fill, hasButton, mount, settle, text, type Mounted } from './harness';
import type { Settings, Snapshot } from '../src/types';

let mounted: Mounted | undefined;
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
});

const field = (root: HTMLElement) => root.querySelector<HTMLInputElement>('#setting-shortcut')!;
const key = (code: string, init: KeyboardEventInit = {}) =>
  new KeyboardEvent('keydown', { code, key: code, bubbles: true, cancelable: true, ...init });

describe('shortcut capture', () => {
  it('records Control+Shift+F12 and ignores a lone modifier or a plain letter', async () => {
    const core = new FakeCore(connected());
    mounted = await mount(core);
    const input = field(mounted.root);
    await act(() => input.focus());
    await settle();
    expect(core.called('set_shortcut_capture').map((c) => c.args)).toEqual([{ active: true }]);
    expect(input.value).toBe('Press your combination…');

    const lone = key('ControlLeft', { key: 'Control', ctrlKey: true });
    await dispatch(input, lone);
    expect(lone.defaultPrevented).toBe(true);
    await dispatch(input, key('KeyQ', { key: 'q' }));
    expect(input.value).toBe('Press your combination…');

    await dispatch(input, key('F12', { ctrlKey: true, shiftKey: true }));
    expect(input.value).toBe('Control+Shift+F12');
    expect(core.called('set_shortcut_capture').map((c) => c.args)).toEqual([{ active: true }, { active: false }]);
  });

  it('keeps the previous shortcut on Escape and ends capturing', async () => {
    const core = new FakeCore(connected());
    mounted = await mount(core);
    const input = field(mounted.root);
    await act(() => input.focus());
    await settle();
    await dispatch(input, key('Escape'));
    expect(input.value).toBe('Control+Alt+Space');
    expect(core.called('set_shortcut_capture').at(-1)?.args).toEqual({ active: false });
  });
});

describe('saving', () => {
  it('sends the whole working settings and adopts the stored answer', async () => {
    const core = new FakeCore(connected());
    core.answers.save_settings = (args) => ({ ...(args.settings as Settings), wayland_shortcut_enabled: true, language: 'de' });
    mounted = await mount(core);
    await choose(mounted.root.querySelector('#setting-mode')!, 'toggle');
    await click(button(mounted.root, 'Save preferences'));
    expect(core.called('save_settings')[0].args.settings).toEqual({ ...core.state.settings, mode: 'toggle' });
    expect(mounted.root.querySelector<HTMLSelectElement>('#setting-language')!.value).toBe('de');
    expect(mounted.root.querySelector('.toast')?.textContent).toBe('Preferences saved');
  });

  it('keeps the edits and shows the message when saving fails', async () => {
    const core = new FakeCore(connected());
    core.answers.save_settings = () => {
      throw 'Could not change login startup. Check your system permissions.';
    };
    mounted = await mount(core);
    await choose(mounted.root.querySelector('#setting-mode')!, 'toggle');
    await click(button(mounted.root, 'Save preferences'));
    expect(text(mounted.root)).toContain('Could not change login startup. Check your system permissions.');
    expect(mounted.root.querySelector<HTMLSelectElement>('#setting-mode')!.value).toBe('toggle');
  });

  it('disables every control while a dictation runs', async () => {
    mounted = await mount(new FakeCore(connected({ dictation: { phase: 'recording', max_seconds: 120 } })));
    const controls = mounted.root.querySelectorAll<HTMLInputElement>('#settings-form input, #settings-form select, #settings-form button');
    expect(controls.length).toBe(13);
    for (const control of controls) expect(control.disabled, control.id || control.type).toBe(true);
  });

  it('explains manual output when it is chosen', async () => {
    mounted = await mount(new FakeCore(connected()));
    expect(text(mounted.root)).not.toContain('Nothing is typed or copied automatically');
    await choose(mounted.root.querySelector('#setting-output')!, 'manual');
    expect(text(mounted.root)).toContain('Nothing is typed or copied automatically');
  });
});

describe('dictation service', () => {
  const missing = 'The dictation service for this computer is not installed.';
  it.each<[string, { available: boolean } | undefined, string, boolean, boolean]>([
    ['installed', { available: true }, 'talvira', true, false],
    ['not installed', { available: false }, 'talvira', false, false],
    ['the core cannot tell', undefined, 'talvira', false, false],
    ['chosen but no longer installed', { available: false }, 'local', true, true],
  ])('%s: the choice is offered only where it can be used', async (_what, answer, service, shown, sentence) => {
    const state = connected();
    state.settings.service = service;
    const core = new FakeCore(state);
    core.answers.get_local_service = () => {
      if (!answer) throw 'Unknown command.';
      return answer;
    };
    mounted = await mount(core);
    await settle();
    const select = mounted.root.querySelector<HTMLSelectElement>('#setting-service');
    expect(Boolean(select)).toBe(shown);
    if (select) {
      expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
        ['talvira', 'Talvira'],
        ['local', 'This computer'],
      ]);
      expect(select.value).toBe(service);
    }
    expect(text(mounted.root).includes(missing)).toBe(sentence);
  });

  it('saves "This computer" with the rest of the settings', async () => {
    const core = new FakeCore(connected());
    core.answers.get_local_service = () => ({ available: true });
    core.answers.save_settings = (args) => args.settings as Settings;
    mounted = await mount(core);
    await settle();
    await choose(mounted.root.querySelector('#setting-service')!, 'local');
    await click(button(mounted.root, 'Save preferences'));
    expect(core.called('save_settings')[0].args.settings).toEqual({ ...core.state.settings, service: 'local' });
  });
});

describe('engine of the service on this computer', () => {
  const KEY = 'sk-test-123';
  function localCore(settings: Partial<Settings> = {}, extra: Partial<Snapshot> = {}) {
    const state = connected(extra);
    state.settings = { ...state.settings, service: 'local', ...settings };
    const core = new FakeCore(state);
    core.answers.get_local_service = () => ({ available: true });
    core.answers.save_settings = (args) => args.settings;
    return core;
  }
  const $ = <T extends Element>(root: HTMLElement, selector: string) => root.querySelector<T>(selector);

  it('offers the engine only with this computer, and the server fields only with a server', async () => {
    const core = localCore();
    mounted = await mount(core);
    const root = mounted.root;
    const engine = $<HTMLSelectElement>(root, '#setting-engine')!;
    expect([...engine.options].map((o) => [o.value, o.textContent])).toEqual([
      ['whisper', 'Whisper (offline, any language)'],
      ['builtin', 'Light (offline, English)'],
      ['server', 'A transcription server'],
    ]);
    expect(engine.value).toBe('builtin');
    expect($(root, '#setting-server-url')).toBeNull();
    expect($(root, '#setting-local-model')).toBeNull();

    await choose(engine, 'whisper');
    expect($<HTMLInputElement>(root, '#model-openai-whisper-base')!.checked).toBe(true);
    expect($(root, '#setting-server-url')).toBeNull();

    await choose(engine, 'server');
    expect($<HTMLInputElement>(root, '#setting-server-url')!.placeholder).toBe('https://api.example.com/v1/audio/transcriptions');
    expect($<HTMLInputElement>(root, '#setting-server-model')!.value).toBe('whisper-1');
    expect($<HTMLInputElement>(root, '#setting-server-key')!.type).toBe('password');

    await choose($<HTMLSelectElement>(root, '#setting-service')!, 'talvira');
    for (const id of ['#setting-engine', '#setting-server-url', '#setting-server-model', '#setting-server-key']) {
      expect($(root, id), id).toBeNull();
    }
  });

  it('saves the server settings trimmed, then the typed key, and never shows the key again', async () => {
    const core = localCore();
    mounted = await mount(core);
    const root = mounted.root;
    await choose($<HTMLSelectElement>(root, '#setting-engine')!, 'server');
    await fill($<HTMLInputElement>(root, '#setting-server-url')!, '  https://api.example.com/v1/audio/transcriptions ');
    await fill($<HTMLInputElement>(root, '#setting-server-model')!, ' whisper-large ');
    await fill($<HTMLInputElement>(root, '#setting-server-key')!, KEY);
    await click(button(root, 'Save preferences'));

    expect(core.calls.filter((c) => c.name === 'save_settings' || c.name === 'set_server_key')).toEqual([
      {
        name: 'save_settings',
        args: {
          settings: {
            ...core.state.settings,
            local_engine: 'server',
            server_url: 'https://api.example.com/v1/audio/transcriptions',
            server_model: 'whisper-large',
          },
        },
      },
      { name: 'set_server_key', args: { key: KEY } },
    ]);
    expect(text(root)).toContain('A key is stored.');
    expect($(root, '#setting-server-key')).toBeNull();
    expect(root.innerHTML).not.toContain(KEY);
    expect(root.querySelector('.toast')?.textContent).toBe('Preferences saved');

    // A later save sends no key.
    await click(button(root, 'Save preferences'));
    expect(core.called('set_server_key')).toHaveLength(1);
  });

  it('replaces or removes a stored key', async () => {
    const core = localCore({ local_engine: 'server', server_url: 'https://x.example' }, { server_key_set: true });
    mounted = await mount(core);
    const root = mounted.root;
    expect(text(root)).toContain('A key is stored.');
    expect($(root, 'input[type="password"]')).toBeNull();

    await click(button(root, 'Replace'));
    expect(document.activeElement?.id).toBe('setting-server-key');
    await fill($<HTMLInputElement>(root, '#setting-server-key')!, 'typed');
    await click(button(root, 'Keep the stored key'));
    expect(text(root)).toContain('A key is stored.');
    await click(button(root, 'Save preferences'));
    expect(core.called('set_server_key')).toHaveLength(0);

    await click(button(root, 'Remove'));
    expect(core.called('set_server_key').map((c) => c.args)).toEqual([{ key: '' }]);
    expect(text(root)).not.toContain('A key is stored.');
    expect($<HTMLInputElement>(root, '#setting-server-key')!.value).toBe('');
  });

  it('refuses a key for http:// to another machine before sending anything', async () => {
    const core = localCore({ local_engine: 'server', server_url: 'http://192.168.1.20:9000/v1/audio/transcriptions' });
    mounted = await mount(core);
    await fill(mounted.root.querySelector<HTMLInputElement>('#setting-server-key')!, KEY);
    await click(button(mounted.root, 'Save preferences'));
    expect(text(mounted.root)).toContain('An API key needs an https:// address unless the server runs on this computer.');
    expect(core.called('save_settings')).toHaveLength(0);
    expect(core.called('set_server_key')).toHaveLength(0);
  });

  it('refuses a key with a control character before sending anything', async () => {
    // The field itself drops pasted line breaks; a tab, a C1 control or a line separator it keeps.
    for (const key of ['sk-one\tX-Injected: yes', 'sk-\u0085one', 'sk-\u2028one', 'sk-\u0001']) {
      const core = localCore({ local_engine: 'server', server_url: 'https://x.example' });
      mounted = await mount(core);
      await fill(mounted.root.querySelector<HTMLInputElement>('#setting-server-key')!, key);
      await click(button(mounted.root, 'Save preferences'));
      expect(text(mounted.root), JSON.stringify(key)).toContain('Enter the API key as one line of at most 4096 characters.');
      expect(core.called('save_settings')).toHaveLength(0);
      expect(core.called('set_server_key')).toHaveLength(0);
      mounted.unmount();
      mounted = undefined;
    }
  });

  it('shows the app’s refusal in the page language and keeps the typed key', async () => {
    const core = localCore({ local_engine: 'server', server_url: 'https://x.example', ui_language: 'de' });
    core.answers.set_server_key = () => {
      throw 'An API key needs an https:// address unless the server runs on this computer.';
    };
    mounted = await mount(core);
    await fill(mounted.root.querySelector<HTMLInputElement>('#setting-server-key')!, KEY);
    await click(button(mounted.root, 'Einstellungen speichern'));
    expect(text(mounted.root)).toContain('Ein API-Schlüssel braucht eine https://-Adresse, außer der Server läuft auf diesem Computer.');
    expect(mounted.root.querySelector<HTMLInputElement>('#setting-server-key')!.value).toBe(KEY);
    expect(mounted.root.querySelector('.toast')).toBeNull();
  });
});

describe('microphone list', () => {
  it('refreshes on focus and lists a vanished working choice once', async () => {
    const state = connected();
    state.settings.microphone = 'USB Mic';
    const core = new FakeCore(state);
    core.answers.list_microphones = () => ['Built-in Audio', 'Headset'];
    mounted = await mount(core);
    const select = mounted.root.querySelector<HTMLSelectElement>('#setting-microphone')!;
    await dispatch(select, new FocusEvent('focus'));
    expect([...select.options].map((o) => o.textContent)).toEqual(['System default', 'Built-in Audio', 'Headset', 'USB Mic']);
    core.answers.list_microphones = () => ['USB Mic'];
    await dispatch(select, new FocusEvent('focus'));
    expect([...select.options].map((o) => o.value)).toEqual(['', 'USB Mic']);
  });
});

describe('device setup card', () => {
  it('starts expanded and unready on Linux, then collapses and reports completion after a good test', async () => {
    const core = new FakeCore(connected());
    core.answers.request_microphone_permission = () => {
      core.state.permissions = { ...core.state.permissions, microphone: 'granted' };
      return core.state.permissions;
    };
    core.answers.get_permissions = () => core.state.permissions;
    mounted = await mount(core);
    const card = mounted.root.querySelector<HTMLElement>('#device-setup')!;
    expect(card.dataset.setupNeeded).toBe('true');
    expect(text(card)).toContain('Review setup');
    expect(text(card)).toContain('Not checked');
    expect(core.called('report_setup_event').map((c) => c.args.event)).toEqual(['setup_viewed']);

    await click(button(card, 'Test microphone'));
    expect(core.log.filter((entry) => !entry.includes('report_setup_event')).slice(-2)).toEqual([
      'invoke request_microphone_permission',
      'invoke get_permissions',
    ]);
    expect(card.dataset.setupNeeded).toBe('false');
    expect(text(card)).toContain('Ready');
    expect(hasButton(card, 'Test microphone')).toBe(false);
    expect(hasButton(card, 'Review device setup')).toBe(true);
    expect(core.called('report_setup_event').map((c) => c.args.event)).toEqual(['setup_viewed', 'setup_completed']);

    // Reconnecting shows a new card, which reports again.
    await core.emit('account-state', { connected: false, connecting: false, quota: null, error: null });
    await core.emit('account-state', { connected: true, connecting: false, quota: null, error: null });
    expect(core.called('report_setup_event').map((c) => c.args.event)).toEqual([
      'setup_viewed', 'setup_completed', 'setup_viewed', 'setup_completed',
    ]);
  });

  it('runs one setup action at a time and shows "Checking…" meanwhile', async () => {
    const core = new FakeCore(connected());
    let finish!: (value: unknown) => void;
    core.answers.request_microphone_permission = () => new Promise((resolve) => (finish = resolve));
    mounted = await mount(core);
    const card = mounted.root.querySelector<HTMLElement>('#device-setup')!;
    await click(button(card, 'Test microphone'));
    expect(button(card, 'Checking…').disabled).toBe(true);
    expect(button(card, 'Check permissions again').disabled).toBe(true);
    await click(button(card, 'Check permissions again'));
    expect(core.called('get_permissions')).toHaveLength(0);
    finish({ microphone: 'unavailable' });
    await click(document.body);
    expect(core.called('get_permissions')).toHaveLength(1);
    expect(button(card, 'Test microphone').disabled).toBe(false);
  });

  it('saves only the output from the output shortcut and keeps an unsaved mode change', async () => {
    const core = new FakeCore(connected());
    core.answers.save_settings = (args) => args.settings;
    mounted = await mount(core);
    await choose(mounted.root.querySelector('#setting-mode')!, 'toggle');
    await click(button(mounted.root, 'Copy results manually'));
    expect(core.called('save_settings')[0].args.settings).toEqual({ ...core.state.settings, output: 'manual' });
    expect(mounted.root.querySelector<HTMLSelectElement>('#setting-mode')!.value).toBe('toggle');
    expect(mounted.root.querySelector<HTMLSelectElement>('#setting-output')!.value).toBe('manual');
    expect(hasButton(mounted.root, 'Copy results manually')).toBe(false);
    expect(hasButton(mounted.root, 'Use clipboard mode')).toBe(true);
  });

  it('shows the rows of a Wayland session with a missing shortcut', async () => {
    const core = new FakeCore(
      connected({
        wayland: true,
        permissions: { microphone: 'restricted', insertion: 'manual' },
        shortcut: { available: false, description: 'The desktop did not approve the shortcut.', wayland: true },
      }),
    );
    mounted = await mount(core);
    const card = mounted.root.querySelector<HTMLElement>('#device-setup')!;
    expect(text(card)).toContain('On Wayland, use clipboard mode');
    expect(text(card)).toContain('Manual paste');
    expect(text(card)).toContain('Restricted by system');
    expect(text(card)).toContain('Your system reports restricted access.');
    expect(hasButton(card, 'Open microphone settings')).toBe(false);
    await click(button(card, 'Enable system shortcut'));
    expect(core.log.slice(-2)).toEqual(['invoke request_shortcut_permission', 'invoke get_permissions']);
  });

  it('shows the shortcut row that fits each kind of desktop', async () => {
    const gnome = { desktop: 'gnome', command: '/usr/bin/talvira-desktop-remote --press', key_repeat: true, added: false };
    const cases = [
      { what: 'X11', wayland: false, shortcut: { available: true, description: 'Control+Alt+Space', wayland: false }, row: null, buttons: [] as string[] },
      { what: 'a portal, not approved', wayland: true, shortcut: { available: false, description: 'x', wayland: true, desktop: 'portal' }, row: null, buttons: ['Enable system shortcut'] },
      { what: 'a portal, approved', wayland: true, shortcut: { available: true, description: 'Ctrl+Alt+Space', wayland: true, desktop: 'portal' }, row: null, buttons: [] },
      { what: 'GNOME without the portal', wayland: true, shortcut: { available: false, description: 'x', wayland: true, ...gnome }, row: 'gnome', buttons: ['Add the shortcut to GNOME Settings'] },
      { what: 'GNOME, added', wayland: true, shortcut: { available: true, description: 'Control+Alt+Space (GNOME runs this shortcut)', wayland: true, ...gnome, added: true }, row: 'gnome', buttons: [] },
      { what: 'another Wayland desktop', wayland: true, shortcut: { available: false, description: 'x', wayland: true, desktop: 'command', command: "'/opt/my apps/talvira-desktop-remote' --toggle" }, row: 'command', buttons: ['Copy command'] },
    ];
    const shortcutButtons = ['Enable system shortcut', 'Add the shortcut to GNOME Settings', 'Copy command'];
    for (const c of cases) {
      const core = new FakeCore(
        connected({ wayland: c.wayland, permissions: { microphone: 'unknown', insertion: 'manual' }, shortcut: c.shortcut as never }),
      );
      mounted = await mount(core);
      const card = mounted.root.querySelector<HTMLElement>('#device-setup')!;
      if (hasButton(card, 'Review device setup')) await click(button(card, 'Review device setup'));
      expect(card.querySelector('[data-shortcut-row]')?.getAttribute('data-shortcut-row') ?? null, c.what).toBe(c.row);
      expect(shortcutButtons.filter((name) => hasButton(card, name)), c.what).toEqual(c.buttons);
      if (c.row === 'command') {
        expect(card.querySelector<HTMLInputElement>('input.command')!.value).toBe(c.shortcut.command);
      }
      if (c.what === 'GNOME, added') expect(text(card)).toContain('Added to GNOME Settings. Control+Alt+Space (GNOME runs this shortcut)');
      mounted.unmount();
      mounted = undefined;
    }
  });

  it('adds the shortcut to GNOME Settings with one click and says when presses start and stop', async () => {
    const shortcut = { available: false, description: 'x', wayland: true, desktop: 'gnome' as const, command: 'talvira-desktop-remote --press', key_repeat: false, added: false };
    const core = new FakeCore(connected({ wayland: true, permissions: { microphone: 'unknown', insertion: 'manual' }, shortcut }));
    mounted = await mount(core);
    const card = mounted.root.querySelector<HTMLElement>('#device-setup')!;
    expect(text(card)).toContain('Key repeat is off on this computer');
    await click(button(card, 'Add the shortcut to GNOME Settings'));
    expect(core.log.slice(-2)).toEqual(['invoke add_gnome_shortcut', 'invoke get_permissions']);
    await core.emit('shortcut-state', { ...shortcut, available: true, added: true, description: 'Control+Alt+Space (GNOME runs this shortcut)' });
    expect(hasButton(card, 'Add the shortcut to GNOME Settings')).toBe(false);
    expect(text(card)).toContain('Added to GNOME Settings.');
    // And taken away again with one click: the card offers adding it once more.
    await click(button(card, 'Remove from GNOME Settings'));
    expect(core.log.slice(-2)).toEqual(['invoke remove_gnome_shortcut', 'invoke get_permissions']);
    await core.emit('shortcut-state', { ...shortcut, added: false });
    expect(hasButton(card, 'Remove from GNOME Settings')).toBe(false);
    expect(hasButton(card, 'Add the shortcut to GNOME Settings')).toBe(true);
  });

  it('shows a request refused from another program in the notice', async () => {
    const core = new FakeCore(connected());
    mounted = await mount(core);
    await core.emit('request-refused', 'Copy or close the current result before starting another dictation.');
    expect(text(mounted.root)).toContain('Copy or close the current result before starting another dictation.');
  });

  it('follows Wayland typing through the desktop portal in each state', async () => {
    const cases = [
      { insertion: 'manual', badge: 'Manual paste', body: 'On Wayland, use clipboard mode', note: 'Automatic text insertion is unavailable', button: false },
      { insertion: 'not_granted', badge: 'Not enabled', body: 'Your Wayland desktop asks once', note: 'and for typing into other apps', button: true },
      { insertion: 'granted', badge: 'Allowed', body: 'Your Wayland desktop asks once', note: 'and for typing into other apps', button: false },
    ];
    for (const c of cases) {
      const core = new FakeCore(
        connected({
          wayland: true,
          settings: { ...connected().settings, output: 'insert' },
          permissions: { microphone: 'granted', insertion: c.insertion },
          shortcut: { available: true, description: 'Ctrl+Alt+Space', wayland: true },
        }),
      );
      mounted = await mount(core);
      const card = mounted.root.querySelector<HTMLElement>('#device-setup')!;
      if (hasButton(card, 'Review device setup')) await click(button(card, 'Review device setup'));
      expect(text(card), c.insertion).toContain(c.badge);
      expect(text(card), c.insertion).toContain(c.body);
      expect(text(mounted.root), c.insertion).toContain(c.note);
      expect(text(card), c.insertion).toContain(c.insertion === 'not_granted' ? 'Review setup' : 'Ready');
      if (c.button) {
        await click(button(card, 'Enable text insertion'));
        expect(core.log.slice(-2)).toEqual(['invoke request_insertion_permission', 'invoke get_permissions']);
      } else {
        expect(hasButton(card, 'Enable text insertion')).toBe(false);
      }
      mounted.unmount();
      mounted = undefined;
    }
  });

  it('offers the macOS typing buttons', async () => {
    const core = new FakeCore(connected({ platform: 'macos', permissions: { microphone: 'denied', insertion: 'not_granted' } }));
    mounted = await mount(core);
    const card = mounted.root.querySelector<HTMLElement>('#device-setup')!;
    expect(hasButton(card, 'Allow microphone')).toBe(true);
    expect(hasButton(card, 'Open microphone settings')).toBe(true);
    expect(hasButton(card, 'Enable text insertion')).toBe(true);
    expect(text(card)).toContain('After updating, quit old copies');
    await click(button(card, 'Open Accessibility settings'));
    expect(core.called('open_page').map((c) => c.args)).toEqual([{ page: 'accessibility' }]);
  });
});

describe('pause that ends a recording', () => {
  const select = (root: HTMLElement) => root.querySelector<HTMLSelectElement>('#setting-silence')!;

  it.each([
    ['en', 'Stop after a pause of', ['Never', '1 second', '2 seconds', '10 seconds'], 'presses from other programs'],
    ['de', 'Stoppen nach einer Pause von', ['Nie', '1 Sekunde', '2 Sekunden', '10 Sekunden'], 'Tastendrücke aus anderen Programmen'],
  ])('offers never and 1 to 10 seconds in %s, in hold mode too', async (language, label, names, help) => {
    mounted = await mount(new FakeCore(connected()), { language });
    const field = select(mounted.root);
    expect(mounted.root.querySelector('label[for="setting-silence"]')?.textContent).toBe(label);
    const options = [...field.options];
    expect(options.map((o) => o.value)).toEqual(['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10']);
    expect([0, 1, 2, 10].map((i) => options[i].textContent)).toEqual(names);
    expect(field.value).toBe('0');
    expect(document.getElementById(field.getAttribute('aria-describedby')!)?.textContent).toContain(help);
  });

  it('saves the chosen seconds as a number, and keeps a value it does not offer', async () => {
    const core = new FakeCore(connected());
    core.answers.save_settings = (args) => args.settings;
    mounted = await mount(core);
    await choose(select(mounted.root), '4');
    await click(button(mounted.root, 'Save preferences'));
    expect(core.called('save_settings')[0].args.settings).toEqual({ ...core.state.settings, stop_after_silence_seconds: 4 });
    mounted.unmount();

    const odd = new FakeCore(connected({ settings: { ...core.state.settings, stop_after_silence_seconds: 15 } }));
    mounted = await mount(odd);
    expect(select(mounted.root).value).toBe('15');
  });
});

describe('pausing media and tidying the words', () => {
  const $ = <T extends Element>(root: HTMLElement, selector: string) => root.querySelector<T>(selector);
  const TIDY_KEY = 'sk-tidy-456';
  function tidyCore(settings: Partial<Settings> = {}, extra: Partial<Snapshot> = {}) {
    const state = connected(extra);
    state.settings = { ...state.settings, ...settings };
    const core = new FakeCore(state);
    core.answers.save_settings = (args) => args.settings;
    return core;
  }

  it('saves "Pause media while dictating" with the rest', async () => {
    const core = tidyCore();
    mounted = await mount(core);
    const pause = $<HTMLInputElement>(mounted.root, '#setting-pause-media')!;
    expect(pause.checked).toBe(true);
    expect(pause.closest('label')?.textContent).toBe('Pause media while dictating');
    await click(pause);
    await click(button(mounted.root, 'Save preferences'));
    expect(core.called('save_settings')[0].args.settings).toEqual({ ...core.state.settings, pause_media: false });
  });

  it('shows the model’s fields once tidying is on, saves them trimmed and then the key, never shown again', async () => {
    const core = tidyCore();
    mounted = await mount(core);
    const root = mounted.root;
    expect($(root, '#setting-tidy-url')).toBeNull();
    await click($<HTMLInputElement>(root, '#setting-tidy')!);
    await fill($<HTMLInputElement>(root, '#setting-tidy-url')!, ' http://127.0.0.1:8080/v1/chat/completions ');
    await fill($<HTMLInputElement>(root, '#setting-tidy-model')!, ' llama3.2 ');
    await fill($<HTMLInputElement>(root, '#setting-tidy-key')!, TIDY_KEY);
    await fill($<HTMLTextAreaElement>(root, '#setting-tidy-instruction')!, 'Write numbers as digits.');
    expect($<HTMLTextAreaElement>(root, '#setting-tidy-instruction')!.maxLength).toBe(500);
    await choose($<HTMLSelectElement>(root, '#setting-tidy-wait')!, '5');
    await click(button(root, 'Save preferences'));

    expect(core.calls.filter((c) => c.name === 'save_settings' || c.name === 'set_tidy_key')).toEqual([
      {
        name: 'save_settings',
        args: {
          settings: {
            ...core.state.settings,
            tidy: true,
            tidy_url: 'http://127.0.0.1:8080/v1/chat/completions',
            tidy_model: 'llama3.2',
            tidy_instruction: 'Write numbers as digits.',
            tidy_timeout_seconds: 5,
          },
        },
      },
      { name: 'set_tidy_key', args: { key: TIDY_KEY } },
    ]);
    expect(core.called('set_server_key')).toHaveLength(0);
    expect(text(root)).toContain('A key is stored.');
    expect($(root, '#setting-tidy-key')).toBeNull();
    expect(root.innerHTML).not.toContain(TIDY_KEY);

    await click(button(root, 'Remove'));
    expect(core.called('set_tidy_key').map((c) => c.args)).toEqual([{ key: TIDY_KEY }, { key: '' }]);
    expect($<HTMLInputElement>(root, '#setting-tidy-key')!.value).toBe('');
    expect(root.querySelector('.toast')?.textContent).toBe('Language model key removed');
  });

  it.each([
    ['a control character', 'https://api.example.com/v1/chat/completions', 'sk-\tone', 'Enter the language model’s key as one line of at most 4096 characters.'],
    ['http:// to another machine', 'http://models.example.com/v1/chat/completions', TIDY_KEY, 'A language model key needs an https:// address unless the model runs on this computer.'],
  ])('refuses a key with %s before sending anything', async (_what, url, key, sentence) => {
    const core = tidyCore({ tidy: true, tidy_url: url, tidy_model: 'llama3.2' });
    mounted = await mount(core);
    await fill($<HTMLInputElement>(mounted.root, '#setting-tidy-key')!, key);
    await click(button(mounted.root, 'Save preferences'));
    expect(text(mounted.root)).toContain(sentence);
    expect(core.called('save_settings')).toHaveLength(0);
    expect(core.called('set_tidy_key')).toHaveLength(0);
  });

  it('learns of a stored key when the app tells it', async () => {
    const core = tidyCore({ tidy: true, tidy_url: 'https://api.example.com/v1/chat/completions', tidy_model: 'm' });
    mounted = await mount(core);
    expect($(mounted.root, '#setting-tidy-key')).not.toBeNull();
    core.state.tidy_key_set = true;
    await core.emit('tidy-key-state', true);
    expect($(mounted.root, '#setting-tidy-key')).toBeNull();
    expect(text(mounted.root)).toContain('A key is stored.');
  });
});

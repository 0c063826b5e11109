import { afterEach, describe, expect, it } from 'vitest';
import { FakeCore, button, click, connected, mount, text, type Mounted } from './harness';

let mounted: Mounted | undefined;
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
});

const manual = (id: string, words: string) => ({
  phase: 'success',
  id,
  text: words,
  billed_seconds: 4,
  delivery: { inserted: false, copied: false, message: 'manual_copy' },
});

describe('overlay', () => {
  it('shows the idle status bar before the first snapshot and opens settings on a click', async () => {
    const core = new FakeCore();
    core.answers.get_state = () => new Promise(() => undefined);
    core.answers.open_settings = () => {
      throw 'Could not open settings.';
    };
    mounted = await mount(core, { overlay: true });
    const bar = button(mounted.root, 'Open settings');
    expect(text(bar)).toContain('Ready when you are');
    expect(text(bar)).toContain('Click for settings');
    await click(bar);
    expect(core.called('open_settings')).toHaveLength(1);
  });

  it.each([
    ['recording', { phase: 'recording', max_seconds: 120 }, 'Listening', '0s', 'meter-active'],
    ['uploading', { phase: 'uploading' }, 'Sending your dictation…', 'Click for settings', 'meter-thinking'],
    ['transcribing', { phase: 'transcribing', id: 'x' }, 'Turning words into text…', 'Click for settings', 'meter-thinking'],
    ['error', { phase: 'error', message: 'No.' }, 'Let’s get you back to dictating', 'Try again', 'meter-idle'],
    ['error', { phase: 'error', message: 'The transcription server refused the API key. Check the key in settings, then try again.' }, 'Let’s get you back to dictating', 'API key refused', 'meter-idle'],
    ['error', { phase: 'error', message: "The transcription server's address does not work. Check it in settings, then try again." }, 'Let’s get you back to dictating', 'Check the server address', 'meter-idle'],
    ['success', { phase: 'success', text: 'Hi', id: 'x', delivery: { inserted: true, copied: false, message: 'ready' } }, 'Your words are ready', 'Click for settings', 'meter-idle'],
  ])('follows the phase %s', async (phase, state, first, second, meter) => {
    const core = new FakeCore(connected());
    mounted = await mount(core, { overlay: true });
    core.state.dictation = state;
    await core.emit('dictation-state', state);
    const bar = mounted.root.querySelector<HTMLElement>('.status-bar')!;
    expect(bar.classList.contains(`phase-${phase}`)).toBe(true);
    expect(bar.querySelector('.line-one')?.textContent).toBe(first);
    expect(bar.querySelector('.line-two')?.textContent).toBe(second);
    expect(bar.querySelector(`.${meter}`)).not.toBeNull();
    expect(bar.querySelector('.line-words')).toBeNull();
  });

  it('copies the result on screen by its id and shows the failure text when that fails', async () => {
    const core = new FakeCore(connected({ dictation: manual('r1', 'First words') }));
    core.answers.copy_result = (args) => {
      if (args.resultId !== core.state.dictation.id) throw 'The result changed. Copy the current text instead.';
      return null;
    };
    mounted = await mount(core, { overlay: true });
    expect(text(mounted.root)).toContain('First words');
    expect(text(mounted.root)).toContain('Copy when you’re ready.');

    // A second manual result replaces the first; the core already holds a third.
    core.state.dictation = manual('r2', 'Second words');
    await core.emit('dictation-state', manual('r2', 'Second words'));
    expect(text(mounted.root)).toContain('Second words');
    core.answers.get_state = () => new Promise(() => undefined);
    core.state.dictation = manual('r3', 'Third words');
    await click(button(mounted.root, 'Copy text'));
    expect(core.called('copy_result').at(-1)?.args).toEqual({ resultId: 'r2' });
    expect(mounted.root.querySelector('[role="alert"]')?.textContent).toBe(
      'Could not copy. Your text is still here. Try again, or open the app to select it.',
    );
  });

  it('closes the result without copying through its own command', async () => {
    const core = new FakeCore(connected({ dictation: manual('r9', 'Words') }));
    mounted = await mount(core, { overlay: true });
    await click(button(mounted.root, 'Close result without copying'));
    expect(core.called('dismiss_overlay_result').map((c) => c.args)).toEqual([{ resultId: 'r9' }]);
  });

  // On Wayland a result that was not typed waits in the copy view like a manual one,
  // saying why and, in "both", that it is on the clipboard; on X11 it does not.
  it.each([
    ['not typeable here', 'clipboard_required', false, true, 'On this Wayland desktop, copy the text and paste it into your app.'],
    ['refused, copied too', 'insertion_failed', true, true, 'The destination app blocked text insertion.'],
    ['arrived late, copied too', 'late_result', true, true, 'Your text arrived a while after you stopped, so it was not typed'],
    ['arrived late, on X11', 'late_result', true, false, null],
  ])('a result %s', async (_name, message, copied, wayland, reason) => {
    const state = { ...manual('w1', 'Spoken words'), delivery: { inserted: false, copied, message } };
    const core = new FakeCore(connected({ dictation: state, wayland }));
    mounted = await mount(core, { overlay: true });
    if (reason === null) {
      expect(mounted.root.querySelector('.copy-view')).toBeNull();
      return;
    }
    const hint = mounted.root.querySelector('.copy-hint')?.textContent ?? '';
    expect(text(mounted.root)).toContain('Spoken words');
    expect(hint).toContain(reason);
    expect(hint.includes('Your text is on your clipboard too, ready to paste.')).toBe(copied);
    await click(button(mounted.root, 'Copy text'));
    expect(core.called('copy_result').at(-1)?.args).toEqual({ resultId: 'w1' });
  });

  describe('words heard so far', () => {
    const recording = (request_id: string) => ({ phase: 'recording', max_seconds: 120, request_id });
    const words = (root: HTMLElement) => root.querySelector<HTMLElement>('.status-bar .line-words');

    async function recordingOverlay() {
      const core = new FakeCore(connected());
      mounted = await mount(core, { overlay: true });
      await core.emit('dictation-state', { phase: 'connecting', request_id: 'a' });
      await core.emit('dictation-state', recording('a'));
      return core;
    }

    it('shows them provisional, updated in place, until the result replaces them', async () => {
      const core = await recordingOverlay();
      await core.emit('dictation-partial', { text: 'hello' });
      const line = words(mounted!.root)!;
      expect(line.textContent).toBe('hello');
      expect(line.classList.contains('provisional')).toBe(true);
      await core.emit('dictation-partial', { text: ' hello world ' });
      expect(words(mounted!.root)).toBe(line);
      expect(line.textContent).toBe('hello world');
      // The state line and the clock stay as they are; the words are not announced.
      expect(mounted!.root.querySelector('.line-one')?.textContent).toBe('Listening');
      expect(mounted!.root.querySelector('.line-two')?.textContent).toBe('0s');
      expect(line.closest('[aria-hidden="true"]')).not.toBeNull();
      expect(mounted!.root.querySelector('[role="status"]')?.textContent).toBe('Listening');

      // After the stop the words stay provisional, and words arriving late change nothing.
      await core.emit('dictation-state', { phase: 'transcribing', id: 'r1' });
      await core.emit('dictation-partial', { text: 'hello world and more' });
      expect(words(mounted!.root)?.textContent).toBe('hello world');
      expect(words(mounted!.root)?.classList.contains('provisional')).toBe(true);

      const result = { phase: 'success', id: 'r1', text: 'Hello, world.', delivery: { inserted: true, copied: false, message: 'ready' } };
      core.state.dictation = result;
      await core.emit('dictation-state', result);
      expect(words(mounted!.root)?.textContent).toBe('Hello, world.');
      expect(words(mounted!.root)?.classList.contains('provisional')).toBe(false);
    });

    it.each([
      ['a failure', [{ phase: 'error', message: 'Connection interrupted. Please try again.' }]],
      ['a new dictation', [{ phase: 'connecting', request_id: 'b' }, { phase: 'recording', max_seconds: 120, request_id: 'b' }]],
      ['a new recording without its start', [{ phase: 'recording', max_seconds: 120, request_id: 'b' }]],
      ['a recording too short to send', [{ phase: 'idle', message: 'Hold the shortcut a little longer to record.' }]],
    ])('clears them on %s', async (_name, states) => {
      const core = await recordingOverlay();
      await core.emit('dictation-partial', { text: 'hello' });
      for (const state of states) {
        core.state.dictation = state;
        await core.emit('dictation-state', state);
      }
      expect(words(mounted!.root)).toBeNull();
    });

    it('ignores words outside a recording and malformed ones', async () => {
      const core = new FakeCore(connected());
      mounted = await mount(core, { overlay: true });
      await core.emit('dictation-partial', { text: 'stray' });
      expect(words(mounted.root)).toBeNull();
      await core.emit('dictation-state', recording('a'));
      for (const payload of [null, 'text', { text: 7 }, { text: '   ' }]) await core.emit('dictation-partial', payload);
      expect(words(mounted.root)).toBeNull();
      const result = { phase: 'success', id: 'r1', text: 'Done.', delivery: { inserted: true, copied: false, message: 'ready' } };
      await core.emit('dictation-state', result);
      expect(words(mounted.root)).toBeNull();
    });

    it('leaves the copy view of a manual result as it is', async () => {
      const core = await recordingOverlay();
      await core.emit('dictation-partial', { text: 'first words' });
      core.state.dictation = manual('m1', 'First words.');
      await core.emit('dictation-state', manual('m1', 'First words.'));
      expect(mounted!.root.querySelector('.copy-text')?.textContent).toBe('First words.');
      expect(mounted!.root.querySelector('.line-words')).toBeNull();
    });
  });

  // The language the dictation runs with, named while recording when it is not the one
  // the app is shown in; "auto" names nothing.
  it.each([
    ['German while the app is in English', 'auto', 'en-US', 'de', '0s · Deutsch'],
    ['French while the app is in English', 'en', 'de-DE', 'fr', '0s · Français'],
    ['English while the app follows a German system', 'auto', 'de-DE', 'en', '0s · English'],
    ['a code the form does not offer', 'en', 'en-US', 'sv', '0s · sv'],
    ['the app’s own language', 'de', 'en-US', 'de', '0s'],
    ['auto', 'en', 'en-US', 'auto', '0s'],
    ['no language said', 'en', 'en-US', undefined, '0s'],
  ])('names the speaking language for %s', async (_what, uiLanguage, system, language, second) => {
    const core = new FakeCore(connected());
    core.state.settings.ui_language = uiLanguage;
    mounted = await mount(core, { overlay: true, language: system });
    await core.emit('dictation-state', { phase: 'recording', max_seconds: 120, request_id: 'a', language });
    expect(mounted.root.querySelector('.status-bar .line-two')?.textContent).toBe(second);
  });

  it.each([
    ['en', 'slow', 'As transcribed: no answer in time'],
    ['en', 'key_refused', 'As transcribed: key refused'],
    ['de', 'unusable', 'Wie erkannt: Antwort unbrauchbar'],
    ['en', 'something new', null],
  ])('says in one line why tidied words are as transcribed (%s, %s)', async (uiLanguage, problem, line) => {
    const core = new FakeCore(connected());
    core.state.settings.ui_language = uiLanguage;
    mounted = await mount(core, { overlay: true });
    const result = { phase: 'success', id: 'r', text: 'um hello', delivery: { inserted: true }, tidy_problem: problem };
    core.state.dictation = result;
    await core.emit('dictation-state', result);
    const note = mounted.root.querySelector('.status-bar .line-note');
    expect(note?.textContent ?? null).toBe(line);
  });

  it('follows the saved app language at once', async () => {
    const core = new FakeCore(connected());
    mounted = await mount(core, { overlay: true });
    await core.emit('settings-state', { ...core.state.settings, ui_language: 'de' });
    expect(text(mounted.root)).toContain('Bereit, wenn du es bist');
  });

  it('does not poll the allowance or the permissions', async () => {
    const core = new FakeCore(connected());
    mounted = await mount(core, { overlay: true });
    window.dispatchEvent(new Event('focus'));
    expect(core.called('get_permissions')).toHaveLength(0);
  });
});

// Browser tests of the main window in preview mode (no native shell), plus one
// run against a stand-in for the shell's injected bridge.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, screenshot, seriousViolations, startBrowsing, stopBrowsing } from './harness.mjs';

const TIMEOUT = { timeout: 45_000 };
let server;
let browser;

before(async () => ({ server, browser } = await startBrowsing()));
after(() => stopBrowsing({ server, browser }));

async function signIn(page) {
  await page.getByRole('button', { name: 'Connect & get started' }).click();
  await page.getByText('Audio allowance').waitFor();
}

async function assertAccessible(page, label) {
  const violations = await seriousViolations(page);
  assert.deepEqual(violations, [], `${label}: ${JSON.stringify(violations, null, 1)}`);
}

describe('main window in preview mode', () => {
  test('signs in through the simulated browser flow', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, `${server.url}/index.html`);
    try {
      assert.equal(await page.title(), 'Talvira Desktop');
      await page.getByText('Interactive UI preview · no microphone, login or transcription service is used.').waitFor();
      await assertAccessible(page, 'signed out');
      await screenshot(page, 'main-signed-out', { fullPage: true });

      const connect = page.getByRole('button', { name: 'Connect & get started' });
      await connect.click();
      const waiting = page.getByRole('button', { name: 'Continue in your browser…' });
      await waiting.waitFor();
      assert.equal(await waiting.isDisabled(), true);

      await page.getByText('Audio allowance').waitFor();
      assert.equal(await page.locator('.header .pill').textContent(), 'Free');
      await page.getByText('54m', { exact: true }).waitFor();
      await page.getByRole('heading', { name: 'Set up your microphone & typing' }).waitFor();
      await assertAccessible(page, 'signed in');
      await screenshot(page, 'main-signed-in', { fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('dictates in hold mode to a result, then copies and clears it', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, `${server.url}/index.html`);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    try {
      await signIn(page);
      const record = page.getByRole('button', { name: 'Hold to dictate' });
      await record.scrollIntoViewIfNeeded();
      const box = await record.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      const status = page.getByRole('status').filter({ hasText: 'Listening' });
      await status.waitFor();
      await page.getByText(/^\d+s \/ 120s$/).waitFor();
      await page.getByRole('button', { name: 'Stop & transcribe' }).waitFor();
      await page.waitForTimeout(700);
      await screenshot(page, 'main-recording');
      // The meter follows the simulated level while recording.
      const tallest = await page.$$eval('.dictation .meter .bar', (bars) => Math.max(...bars.map((b) => b.getBoundingClientRect().height)));
      assert.ok(tallest > 10, `meter bars stay flat (${tallest}px)`);
      await page.mouse.up();

      await page.getByText('Turning words into text…').waitFor();
      await page.getByRole('heading', { name: 'Your last dictation' }).waitFor();
      await page.getByText('Inserted into your app.').waitFor();
      await page.getByText('6s', { exact: true }).waitFor();
      await page.getByText('53m', { exact: true }).waitFor();
      await page.getByRole('status').filter({ hasText: 'Your words are ready' }).waitFor();
      await assertAccessible(page, 'with result');
      await screenshot(page, 'main-result', { fullPage: true });

      await page.getByRole('button', { name: 'Copy text' }).click();
      await page.locator('.toast').getByText('Copied').waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, /^This is a preview dictation\./);
      await screenshot(page, 'main-copied');

      await page.getByRole('button', { name: 'Clear' }).click();
      await page.getByRole('heading', { name: 'Your last dictation' }).waitFor({ state: 'detached' });
      await page.locator('.toast').waitFor({ state: 'detached', timeout: 5_000 });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('shows German texts for a German browser', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, `${server.url}/index.html`, { locale: 'de-AT' });
    try {
      await page.getByRole('heading', { name: 'Deine Stimme. Direkt hier.' }).waitFor();
      await page.getByRole('button', { name: 'Verbinden & loslegen' }).click();
      await page.getByText('Audiokontingent', { exact: true }).waitFor();
      await page.getByText('Bereit, wenn du es bist').waitFor();
      assert.equal(await page.locator('html').getAttribute('lang'), 'de');
      await page.getByRole('button', { name: 'Talvira beenden' }).waitFor();
      await page.getByText(/Zurückgesetzt am \d+\. \S+/).waitFor();
      await assertAccessible(page, 'German');
      await screenshot(page, 'main-german', { fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('stacks into one column at 600 × 620', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, `${server.url}/index.html`, {
      viewport: { width: 600, height: 620 },
    });
    try {
      await signIn(page);
      const dictation = await page.locator('.dictation').boundingBox();
      const settings = await page.locator('#settings-form').boundingBox();
      assert.ok(settings.y > dictation.y + dictation.height, 'settings form sits below the main column');
      assert.ok(Math.abs(settings.x - dictation.x) < 2, 'both columns start at the same left edge');
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `page scrolls sideways by ${overflow}px`);
      await screenshot(page, 'main-600x620');
      await screenshot(page, 'main-600x620-full', { fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('captures a new shortcut and saves it', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, `${server.url}/index.html`);
    try {
      await signIn(page);
      const field = page.getByLabel('Your shortcut');
      await field.click();
      assert.equal(await field.inputValue(), 'Press your combination…');
      const border = await field.evaluate((el) => getComputedStyle(el).borderTopColor);
      assert.equal(border, 'rgb(36, 102, 236)');
      await screenshot(page, 'settings-capturing', { clip: await page.locator('#settings-form').boundingBox() });
      await page.keyboard.press('Control');
      assert.equal(await field.inputValue(), 'Press your combination…');
      await page.keyboard.press('Control+Shift+KeyK');
      assert.equal(await field.inputValue(), 'Control+Shift+K');
      assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'setting-shortcut');

      await page.getByLabel('Recording mode').selectOption('toggle');
      await page.getByRole('button', { name: 'Save preferences' }).click();
      await page.locator('.toast').getByText('Preferences saved').waitFor();
      await page.locator('.caps kbd').filter({ hasText: '⇧' }).waitFor();
      assert.deepEqual(await page.locator('.caps kbd').allTextContents(), ['Ctrl', '⇧', 'K']);
      await page.getByRole('button', { name: 'Start dictating' }).waitFor();
      const saved = await page.evaluate(() => window.talviraPreview.state.settings);
      assert.equal(saved.shortcut, 'Control+Shift+K');
      assert.equal(saved.mode, 'toggle');
      await screenshot(page, 'settings-saved', { fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('sets up a transcription server and saves a personal vocabulary', TIMEOUT, async () => {
    const context = await browser.newContext({ viewport: { width: 880, height: 740 }, locale: 'en-US' });
    // The simulated core starts with the service on this computer chosen.
    await context.addInitScript(() => {
      let core;
      Object.defineProperty(window, 'talviraPreview', {
        configurable: true,
        get: () => core,
        set: (value) => {
          core = value;
          core.state.settings.service = 'local';
        },
      });
    });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    try {
      await page.goto(`${server.url}/index.html`);
      await page.getByRole('button', { name: 'Connect & get started' }).click();
      await page.getByText('Dictation runs on this computer, offline and without a time limit.').waitFor();
      await page.getByLabel('Speech recognition').selectOption('server');
      await page.getByLabel('Server address').fill('https://api.example.com/v1/audio/transcriptions');
      await page.getByLabel('API key (optional)').fill('sk-browser-test');
      await page.getByRole('button', { name: 'Save preferences' }).click();
      await page.getByText('A key is stored.').waitFor();
      await page.getByText('Dictation goes from this computer to your transcription server, without a time limit.').waitFor();
      assert.equal(await page.locator('input[type="password"]').count(), 0);
      assert.equal((await page.content()).includes('sk-browser-test'), false);

      await page.getByLabel('Words and phrases').fill('Talvira\n\nPocketSphinx');
      await page.getByRole('button', { name: 'Add a rule' }).click();
      await page.getByLabel('Words to replace in rule 1').fill('talvera');
      await page.getByLabel('Replacement in rule 1').fill('Talvira');
      await page.getByRole('button', { name: 'Save vocabulary' }).click();
      await page.locator('.toast').getByText('Vocabulary saved').waitFor();
      const saved = await page.evaluate(() => window.talviraPreview.state.settings);
      assert.deepEqual(saved.vocabulary, ['Talvira', 'PocketSphinx']);
      assert.deepEqual(saved.replacements, [{ from: 'talvera', to: 'Talvira' }]);
      assert.equal(saved.server_url, 'https://api.example.com/v1/audio/transcriptions');
      await assertAccessible(page, 'engine and vocabulary');
      await screenshot(page, 'settings-engine-vocabulary', { fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('pauses media and tidies the words with a language model, its key kept out of the page', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, `${server.url}/index.html`);
    try {
      await signIn(page);
      await page.getByLabel('Pause media while dictating').uncheck();
      assert.equal(await page.getByLabel('Chat completions address').count(), 0);
      await page.getByLabel('Tidy the words with a language model').check();
      await page.getByLabel('Chat completions address').fill('http://127.0.0.1:11434/v1/chat/completions');
      await page.getByLabel('Model name').fill('llama3.2');
      await page.getByLabel('Key (optional)').fill('sk-tidy-browser');
      await page.getByLabel('Your own instruction (optional)').fill('Write numbers as digits.');
      await page.getByLabel('Wait for the tidied words').selectOption('5');
      await page.getByRole('button', { name: 'Save preferences' }).click();
      await page.getByText('A key is stored.').waitFor();
      assert.equal((await page.content()).includes('sk-tidy-browser'), false);
      const saved = await page.evaluate(() => window.talviraPreview.state.settings);
      assert.equal(saved.pause_media, false);
      assert.deepEqual(
        [saved.tidy, saved.tidy_url, saved.tidy_model, saved.tidy_instruction, saved.tidy_timeout_seconds],
        [true, 'http://127.0.0.1:11434/v1/chat/completions', 'llama3.2', 'Write numbers as digits.', 5],
      );
      await assertAccessible(page, 'tidying');
      await screenshot(page, 'settings-tidy', { clip: await page.locator('#settings-form').boundingBox() });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('runs no animation when reduced motion is asked for', TIMEOUT, async () => {
    const { page, context } = await openPage(browser, `${server.url}/index.html`, { reducedMotion: 'reduce' });
    try {
      await signIn(page);
      await page.evaluate(() => window.talviraPreview.publish({ phase: 'transcribing', id: 'x' }));
      await page.locator('.meter-thinking').waitFor();
      const names = await page.$$eval('.meter-thinking .bar', (bars) => [...new Set(bars.map((b) => getComputedStyle(b).animationName))]);
      assert.deepEqual(names, ['none']);
    } finally {
      await context.close();
    }
  });
});

describe('main window with a native bridge', () => {
  test('uses the injected bridge instead of the preview core', TIMEOUT, async () => {
    const context = await browser.newContext({ viewport: { width: 880, height: 740 } });
    await context.addInitScript(() => {
      const handlers = {};
      const log = [];
      const state = {
        settings: { shortcut: 'Control+Alt+Space', mode: 'hold', output: 'insert', language: 'auto', sounds: true, autostart: false, microphone: '', ui_language: 'auto', wayland_shortcut_enabled: false },
        platform: 'linux', wayland: false, version: '0.1.3', release_channel: 'stable',
        permissions: { microphone: 'granted', insertion: 'available', clipboard: 'no_accessibility_permission', requesting: false },
        account: { connected: true, connecting: false, quota: { plan: 'premium', dictation_remaining_seconds: 3700, total_included_seconds: 54000 }, error: null },
        dictation: { phase: 'idle' }, shortcut: { available: true, description: 'Control+Alt+Space' }, last: null, pending: null,
      };
      window.talvira = {
        invoke(name, args) {
          log.push(['invoke', name, args]);
          if (name === 'get_state') return Promise.resolve(JSON.parse(JSON.stringify(state)));
          if (name === 'start_dictation') return Promise.reject('Sign in to connect this computer.');
          return Promise.resolve(null);
        },
        listen(name, handler) {
          log.push(['listen', name]);
          (handlers[name] ??= []).push(handler);
          return () => { handlers[name] = handlers[name].filter((h) => h !== handler); };
        },
      };
      window.__nativeTest = { log, emit: (name, payload) => (handlers[name] ?? []).forEach((h) => h(payload)) };
    });
    const page = await context.newPage();
    try {
      await page.goto(`${server.url}/index.html`);
      await page.getByText('1h 1m', { exact: true }).waitFor();
      assert.equal(await page.locator('.preview-banner').count(), 0);
      assert.equal(await page.evaluate(() => 'talviraPreview' in window), false);
      assert.equal(await page.locator('.header .pill').textContent(), 'Premium');
      assert.equal(await page.locator('.brand-line').textContent(), 'DESKTOP · 0.1.3');
      const log = await page.evaluate(() => window.__nativeTest.log);
      assert.deepEqual(log.slice(0, 14).map((entry) => entry.slice(0, 2).join(' ')), [
        'listen dictation-state', 'listen account-state', 'listen settings-state', 'listen shortcut-state',
        'listen permission-state', 'listen audio-level', 'listen open-settings', 'listen request-refused',
        'listen server-key-state', 'listen tidy-key-state', 'listen dictation-partial', 'listen model-state',
        'listen engine-fallback', 'invoke get_state',
      ]);
      await page.evaluate(() => window.__nativeTest.emit('dictation-state', { phase: 'recording', max_seconds: 45, request_id: 'n' }));
      await page.getByText(/^\d+s \/ 45s$/).waitFor();
      await page.evaluate(() => window.__nativeTest.emit('dictation-state', { phase: 'idle' }));
      await page.getByRole('status').filter({ hasText: 'Ready when you are' }).waitFor();
      await page.getByRole('button', { name: 'Hold to dictate' }).press('Enter');
      await page.getByText('Sign in to connect this computer.').waitFor();
    } finally {
      await context.close();
    }
  });
});

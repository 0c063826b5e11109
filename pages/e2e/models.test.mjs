// Browser tests of the Whisper models in the settings form, in preview mode: the progress
// bar and the buttons of a download, and the first-use offer. The preview core starts with
// this computer chosen (set before the page asks for its state).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { screenshot, seriousViolations, startBrowsing, stopBrowsing } from './harness.mjs';

const TIMEOUT = { timeout: 45_000 };
let server;
let browser;

before(async () => ({ server, browser } = await startBrowsing()));
after(() => stopBrowsing({ server, browser }));

/** The main window with the preview core's saved settings changed by `settings` first. */
async function openWithSettings(settings) {
  const context = await browser.newContext({ viewport: { width: 880, height: 900 }, locale: 'en-US' });
  await context.addInitScript((changes) => {
    Object.defineProperty(window, 'talviraPreview', {
      configurable: true,
      set(core) {
        Object.assign(core.state.settings, changes);
        Object.defineProperty(window, 'talviraPreview', { value: core, configurable: true });
      },
    });
  }, settings);
  const page = await context.newPage();
  page.setDefaultTimeout(10_000);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  await page.goto(`${server.url}/index.html`);
  await page.getByRole('button', { name: 'Connect & get started' }).click();
  await page.getByRole('heading', { name: 'Set up your microphone & typing' }).waitFor();
  return { page, context, problems };
}

describe('Whisper models in preview mode', () => {
  test('downloads with a progress bar, cancels, downloads again to ready and removes the model in use', TIMEOUT, async () => {
    const { page, context, problems } = await openWithSettings({ service: 'local', local_engine: 'whisper' });
    try {
      const download = page.getByRole('button', { name: 'Download: Base', exact: true });
      await download.scrollIntoViewIfNeeded();
      await download.click();
      const bar = page.getByRole('progressbar', { name: 'Downloading: Base' });
      await bar.waitFor();
      await page.getByText(/MB of 290 MB/).waitFor();
      await page.getByRole('button', { name: 'Cancel', exact: true }).click();
      await bar.waitFor({ state: 'detached' });
      await download.waitFor();

      await download.click();
      await page.getByText(/MB of 290 MB · 96\.7 MB\/s · about \d+ s left/).waitFor();
      await screenshot(page, 'models-downloading', { fullPage: true });
      const violations = await seriousViolations(page);
      assert.deepEqual(violations, [], JSON.stringify(violations, null, 1));
      const remove = page.getByRole('button', { name: 'Remove: Base', exact: true });
      await remove.waitFor();
      await bar.waitFor({ state: 'detached' });
      await screenshot(page, 'models-ready', { fullPage: true });

      await remove.click();
      await page.locator('.toast').getByText('Model removed. Dictation uses the light engine until you choose another model.').waitFor();
      assert.equal(await page.locator('#setting-engine').inputValue(), 'builtin');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('offers the default model at once when this computer has none, with one button', TIMEOUT, async () => {
    const { page, context, problems } = await openWithSettings({ service: 'local', local_engine: 'builtin' });
    try {
      const offer = page.getByRole('button', { name: 'Download Base (290 MB)' });
      await offer.scrollIntoViewIfNeeded();
      await screenshot(page, 'models-first-use', { fullPage: true });
      await offer.click();
      await page.getByRole('progressbar', { name: 'Downloading: Base' }).waitFor();
      assert.equal(await page.locator('#setting-engine').inputValue(), 'whisper');
      await offer.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Remove: Base', exact: true }).waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

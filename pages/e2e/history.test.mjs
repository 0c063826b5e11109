// Browser test of the history on this computer in preview mode: turning it on, the
// History card filling with dictations, searching, copying, deleting, clearing, and
// turning it off again after the form asks.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, screenshot, seriousViolations, startBrowsing, stopBrowsing } from './harness.mjs';

const TIMEOUT = { timeout: 60_000 };
let server;
let browser;

before(async () => ({ server, browser } = await startBrowsing()));
after(() => stopBrowsing({ server, browser }));

async function assertAccessible(page, label) {
  const violations = await seriousViolations(page);
  assert.deepEqual(violations, [], `${label}: ${JSON.stringify(violations, null, 1)}`);
}

/** A finished dictation as the simulated core publishes it. */
function finish(page, text, delivery, id) {
  return page.evaluate(
    ([text, delivery, id]) => window.talviraPreview.publish({ phase: 'success', text, delivery, billed_seconds: 3, id }),
    [text, delivery, id],
  );
}

describe('history in preview mode', () => {
  test('is turned on, fills, is searched, copied, deleted, cleared and turned off', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, `${server.url}/index.html`);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    try {
      await page.getByRole('button', { name: 'Connect & get started' }).click();
      await page.getByText('Audio allowance').waitFor();
      const card = page.locator('section.history');
      assert.equal(await card.count(), 0);

      await page.getByLabel('Keep a history on this computer').check();
      await page.getByLabel('Keep entries for').selectOption('7');
      await page.getByRole('button', { name: 'Save preferences' }).click();
      await page.locator('.toast').getByText('Preferences saved').waitFor();
      await card.getByRole('heading', { name: 'History' }).waitFor();
      await card.getByText('No dictations in your history yet. Your next one appears here.').waitFor();

      // One dictation through the record button, two more as the core publishes them.
      const record = page.getByRole('button', { name: 'Hold to dictate' });
      await record.scrollIntoViewIfNeeded();
      const box = await record.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.getByRole('button', { name: 'Stop & transcribe' }).waitFor();
      await page.mouse.up();
      await page.getByText('Kept in your history on this computer for 7 days.').waitFor();
      await finish(page, 'Call Anna about the budget', { inserted: false, copied: true, message: 'ready' }, 'h2');
      await finish(page, 'Buy milk and bread', { inserted: false, copied: false, message: 'insertion_failed' }, 'h3');
      const entries = card.locator('.history-entry');
      await entries.nth(2).waitFor();
      assert.deepEqual(await card.locator('.history-text').allTextContents(), [
        'Buy milk and bread',
        'Call Anna about the budget',
        'This is a preview dictation. In the app, your spoken words appear here and in the app you were typing in.',
      ]);
      assert.match(await entries.nth(0).locator('.history-meta').textContent(), / · 3 s · Not delivered$/);
      assert.match(await entries.nth(2).locator('.history-meta').textContent(), / · 6 s · Typed$/);
      await assertAccessible(page, 'history with entries');
      await screenshot(page, 'history-entries', { fullPage: true });

      const search = card.getByLabel('Search your history');
      await search.fill('budget');
      await card.locator('.history-entry').filter({ hasText: 'Buy milk' }).waitFor({ state: 'detached' });
      assert.deepEqual(await card.locator('.history-text').allTextContents(), ['Call Anna about the budget']);
      await entries.first().getByRole('button', { name: 'Copy' }).click();
      await page.locator('.toast').getByText('Copied').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Call Anna about the budget');
      await entries.first().getByRole('button', { name: 'Type again' }).click();
      await search.fill('nothing like this');
      await card.getByText('Nothing in your history matches your search.').waitFor();
      await search.fill('');
      await entries.nth(2).waitFor();

      await entries.filter({ hasText: 'Buy milk' }).getByRole('button', { name: 'Delete' }).click();
      await entries.filter({ hasText: 'Buy milk' }).waitFor({ state: 'detached' });
      assert.equal(await entries.count(), 2);
      assert.equal(await page.evaluate(() => window.talviraPreview.history.length), 2);

      await card.getByRole('button', { name: 'Clear history' }).click();
      await card.getByText('Delete every entry of your history on this computer?').waitFor();
      await assertAccessible(page, 'clear question');
      await card.getByRole('button', { name: 'Delete all' }).click();
      await card.getByText('No dictations in your history yet. Your next one appears here.').waitFor();
      assert.equal(await page.evaluate(() => window.talviraPreview.history.length), 0);

      await finish(page, 'One more thought', { inserted: true }, 'h4');
      await entries.first().waitFor();
      await page.getByLabel('Keep a history on this computer').uncheck();
      await page.getByRole('button', { name: 'Save preferences' }).click();
      await page.getByText('Turn off the history and delete every entry on this computer?').waitFor();
      await screenshot(page, 'history-off-question', { clip: await page.locator('#settings-form').boundingBox() });
      await page.getByRole('button', { name: 'Delete history' }).click();
      await card.waitFor({ state: 'detached' });
      await page.getByText('Kept here for this session. No local transcript history.').waitFor();
      const state = await page.evaluate(() => ({ history: window.talviraPreview.history.length, on: window.talviraPreview.state.settings.history }));
      assert.deepEqual(state, { history: 0, on: false });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

// Browser tests of the overlay page at its real window sizes, in preview mode.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, screenshot, seriousViolations, startBrowsing, stopBrowsing } from './harness.mjs';

const TIMEOUT = { timeout: 45_000 };
const BAR = { width: 360, height: 76 };
const COPY = { width: 360, height: 256 };
let server;
let browser;

before(async () => ({ server, browser } = await startBrowsing()));
after(() => stopBrowsing({ server, browser }));

const overlayUrl = () => `${server.url}/index.html?overlay=1`;

function publish(page, state) {
  return page.evaluate((s) => window.talviraPreview.publish(s), state);
}

/** The status bar's parts must stay inside the window, the settings icon last. */
async function assertFits(page) {
  const boxes = await page.evaluate(() => {
    const box = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    };
    return { bar: box('.status-bar'), meter: box('.overlay-meter'), glyph: box('.settings-glyph'), lines: box('.lines'), width: window.innerWidth };
  });
  assert.ok(boxes.bar.right <= boxes.width + 0.5, `bar ${JSON.stringify(boxes)}`);
  assert.ok(boxes.lines.right <= boxes.meter.left, `text runs into the meter ${JSON.stringify(boxes)}`);
  assert.ok(boxes.meter.right <= boxes.glyph.left, `meter runs into the icon ${JSON.stringify(boxes)}`);
  assert.ok(boxes.glyph.right <= boxes.width, `icon pushed out ${JSON.stringify(boxes)}`);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), boxes.width);
}

describe('overlay in preview mode', () => {
  test('shows every phase in the 360 × 76 status bar', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, overlayUrl(), { viewport: BAR });
    try {
      const bar = page.getByRole('button', { name: 'Open settings' });
      await bar.waitFor();
      assert.equal(await bar.getAttribute('title'), 'Open settings');
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, 'rgb(16, 29, 53)');
      const phases = [
        [{ phase: 'idle' }, 'Ready when you are', 'Click for settings'],
        [{ phase: 'connecting', request_id: 'a' }, 'Getting ready…', 'Click for settings'],
        [{ phase: 'recording', max_seconds: 120, request_id: 'a' }, 'Listening', /^\ds$/],
        [{ phase: 'uploading' }, 'Sending your dictation…', 'Click for settings'],
        [{ phase: 'transcribing', id: 'd1' }, 'Turning words into text…', 'Click for settings'],
        [{ phase: 'success', id: 'd1', text: 'Done.', billed_seconds: 2, delivery: { inserted: true, copied: false, message: 'ready' } }, 'Your words are ready', 'Click for settings'],
        [{ phase: 'error', message: 'Connection interrupted. Please try again.' }, 'Let’s get you back to dictating', 'Try again'],
      ];
      for (const [state, first, second] of phases) {
        await publish(page, state);
        await page.locator(`.status-bar.phase-${state.phase}`).waitFor();
        assert.equal(await page.locator('.line-one').textContent(), first);
        const line = await page.locator('.line-two').textContent();
        if (second instanceof RegExp) assert.match(line, second);
        else assert.equal(line, second);
        if (state.phase === 'recording') {
          await page.evaluate(() => window.talviraPreview.emit('audio-level', 0.3));
          await page.waitForFunction(() => Math.max(...[...document.querySelectorAll('.overlay-meter .bar')].map((b) => b.getBoundingClientRect().height)) > 20);
        }
        if (state.phase === 'uploading') {
          // The meter moves although no level arrives.
          // Each bar starts its wave a little after the one before, so in the first frame
          // they are all still at rest: wait for the wave instead of sampling once.
          await page.locator('.overlay-meter.meter-thinking').waitFor();
          await page.waitForFunction(() => {
            const heights = [...document.querySelectorAll('.overlay-meter .bar')].map((b) => b.getBoundingClientRect().height.toFixed(1));
            return new Set(heights).size > 1;
          }, null, { timeout: 3000 });
        }
        await assertFits(page);
        await screenshot(page, `overlay-${state.phase}`);
      }
      // The whole bar is one "Open settings" button whose visible lines report the
      // dictation's state (announced through a separate status region), so its name
      // does not repeat the visible text on purpose.
      const rules = { 'label-content-name-mismatch': { enabled: false } };
      assert.deepEqual(await seriousViolations(page, { rules }), []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('names another speaking language and says why tidied words are as transcribed, inside the bar', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, overlayUrl(), { viewport: BAR });
    try {
      await publish(page, { phase: 'recording', max_seconds: 120, request_id: 'a', language: 'de' });
      await page.locator('.status-bar.phase-recording').waitFor();
      assert.match(await page.locator('.line-two').textContent(), /^\ds · Deutsch$/);
      await assertFits(page);
      await screenshot(page, 'overlay-recording-language');

      // Every reason, in both languages, stays whole on its one line.
      const reasons = ['slow', 'unreachable', 'key_refused', 'refused', 'unusable', 'key_unreadable', 'key_needs_https'];
      const note = page.locator('.line-note');
      for (const [locale, first] of [['en-US', 'As transcribed: no answer in time'], ['de-DE', 'Wie erkannt: Antwort zu spät']]) {
        const shown = locale === 'en-US' ? page : (await openPage(browser, overlayUrl(), { viewport: BAR, locale })).page;
        for (const [i, tidy_problem] of reasons.entries()) {
          await publish(shown, { phase: 'success', id: `t${i}`, text: 'so um hello', delivery: { inserted: true, copied: false, message: 'ready' }, tidy_problem });
          await shown.waitForFunction((id) => window.talviraPreview.state.dictation.id === id, `t${i}`);
          const line = shown.locator('.line-note');
          await line.waitFor();
          if (i === 0) assert.equal(await line.textContent(), first);
          const fits = await line.evaluate((el) => el.getBoundingClientRect().bottom <= window.innerHeight && el.scrollWidth <= el.clientWidth);
          assert.ok(fits, `${locale} ${tidy_problem}: "${await line.textContent()}" is cut`);
        }
        if (shown !== page) await shown.context().close();
      }
      await publish(page, { phase: 'success', id: 'last', text: 'so um hello', delivery: { inserted: true, copied: false, message: 'ready' }, tidy_problem: 'slow' });
      await note.waitFor();
      await assertFits(page);
      await screenshot(page, 'overlay-tidy-note');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('ends a long label with an ellipsis and keeps the meter in the window', TIMEOUT, async () => {
    const { page, context } = await openPage(browser, overlayUrl(), { viewport: BAR });
    try {
      await publish(page, { phase: 'error', message: 'x' });
      await page.locator('.status-bar.phase-error').waitFor();
      await page.evaluate(() => {
        document.querySelector('.line-one').textContent =
          'A very long state label that is much wider than the overlay window could ever show';
      });
      const label = await page.locator('.line-one').evaluate((el) => ({
        overflow: getComputedStyle(el).textOverflow,
        clipped: el.scrollWidth > el.clientWidth,
        width: el.getBoundingClientRect().width,
      }));
      assert.equal(label.overflow, 'ellipsis');
      assert.ok(label.clipped);
      assert.ok(label.width <= 200.5, `label is ${label.width}px wide`);
      await assertFits(page);
      await screenshot(page, 'overlay-long-label');
    } finally {
      await context.close();
    }
  });

  test('copies a manual result from the 360 × 256 copy view', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, overlayUrl(), { viewport: COPY });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    try {
      await page.locator('.status-bar').waitFor();
      const words = 'Meeting notes: ship the overlay today, review the settings form tomorrow, and write the release notes.';
      await publish(page, { phase: 'success', id: 'm1', text: words, billed_seconds: 5, delivery: { inserted: false, copied: false, message: 'manual_copy' } });
      await page.getByRole('heading', { name: 'Ready to copy' }).waitFor();
      await page.getByText('Copy when you’re ready. This window stays until you copy or close it.').waitFor();
      assert.equal(await page.getByRole('button', { name: 'Close result without copying' }).textContent(), 'Close');
      const fits = await page.evaluate(() => document.documentElement.scrollHeight <= window.innerHeight);
      assert.ok(fits, 'copy view scrolls as a whole');
      assert.deepEqual(await seriousViolations(page), []);
      await screenshot(page, 'overlay-copy-view');

      await page.getByRole('button', { name: 'Copy text' }).click();
      await page.locator('.status-bar.phase-idle').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), words);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('shows the words in the copy view, a few lines of them, scrolling beyond', TIMEOUT, async () => {
    // A transcript the keyboard could not type, long enough to scroll, after each way a
    // result comes to wait here, with the longest hints (German) too.
    const words = 'Grüße aus Köln, 5 €. '.repeat(14).trim();
    const waits = [
      ['manual_copy', false],
      ['clipboard_required', true],
      ['late_result', true],
      ['insertion_failed', true],
      ['clipboard_failed', false],
    ];
    // The window as the app sizes it, and one the desktop kept smaller.
    for (const [viewport, locale] of [[COPY, 'en-US'], [COPY, 'de-DE'], [{ width: 360, height: 160 }, 'de-DE']]) {
      const { page, context, problems } = await openPage(browser, overlayUrl(), { viewport, locale });
      try {
        await page.locator('.status-bar').waitFor();
        // On Wayland a result that was not typed waits in the copy view as well.
        await page.evaluate(() => {
          window.talviraPreview.state.wayland = true;
        });
        for (const [message, copied] of waits) {
          const what = `${message} in ${viewport.width} × ${viewport.height}, ${locale}`;
          await publish(page, { phase: 'success', id: `r-${message}`, text: words, delivery: { inserted: false, copied, message } });
          await page.locator('.copy-view').waitFor();
          await page.waitForFunction((id) => window.talviraPreview.state.dictation.id === id, `r-${message}`);
          const view = await page.evaluate(() => {
            const box = document.querySelector('.copy-text');
            const style = getComputedStyle(box);
            const buttons = [...document.querySelectorAll('.copy-view button')];
            const scroller = document.querySelector('.copy-view');
            return {
              text: box.textContent,
              height: box.getBoundingClientRect().height,
              line: parseFloat(style.lineHeight),
              scrolls: style.overflowY === 'auto' && box.scrollHeight > box.clientHeight,
              // Every button can be reached: inside the window, or in the view's own scroll.
              reachable: buttons.every((b) => b.getBoundingClientRect().bottom <= window.innerHeight + 0.5)
                || (getComputedStyle(scroller).overflowY === 'auto' && scroller.scrollHeight > scroller.clientHeight),
            };
          });
          assert.equal(view.text, words, what);
          assert.ok(view.line > 10, `${what}: ${JSON.stringify(view)}`);
          assert.ok(view.height >= 3 * view.line - 0.5, `${what}: the words' box is ${view.height}px high`);
          assert.ok(view.scrolls, `${what}: the words do not scroll in their box`);
          assert.ok(view.reachable, `${what}: the buttons are out of reach`);
        }
        await screenshot(page, `overlay-copy-words-${viewport.height}-${locale}`);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
  });

  test('keeps the text and says so when a copy fails', TIMEOUT, async () => {
    const { page, context } = await openPage(browser, overlayUrl(), { viewport: COPY });
    try {
      await page.locator('.status-bar').waitFor();
      await publish(page, { phase: 'success', id: 'm1', text: 'First result.', delivery: { inserted: false, copied: false, message: 'manual_copy' } });
      await page.getByText('First result.').waitFor();
      // The core moved on to another result that this view has not seen yet.
      await page.evaluate(() => {
        window.talviraPreview.state.last.id = 'm2';
      });
      await page.getByRole('button', { name: 'Copy text' }).click();
      await page.getByRole('alert').getByText('Could not copy. Your text is still here. Try again, or open the app to select it.').waitFor();
      await page.getByText('First result.').waitFor();
      await screenshot(page, 'overlay-copy-failed');

      await page.getByRole('button', { name: 'Close result without copying' }).click();
      await page.locator('.status-bar.phase-idle').waitFor();
    } finally {
      await context.close();
    }
  });

  test('shows the words heard so far while recording, then the result in their place', TIMEOUT, async () => {
    const { page, context, problems } = await openPage(browser, overlayUrl(), { viewport: BAR });
    try {
      await page.locator('.status-bar').waitFor();
      await page.evaluate(() => window.talviraPreview.invoke('start_login', {}));
      await page.waitForFunction(() => window.talviraPreview.state.account.connected);
      await page.evaluate(() => window.talviraPreview.invoke('start_dictation', {}));
      const words = page.locator('.status-bar .line-words.provisional');
      await words.getByText('This is a').waitFor();
      const style = await words.evaluate((el) => ({ italic: getComputedStyle(el).fontStyle, select: getComputedStyle(el).userSelect }));
      assert.deepEqual(style, { italic: 'italic', select: 'none' });
      await assertFits(page);
      await screenshot(page, 'overlay-words');

      // A long line gives way at its start: the newest word stays in view, inside the bar.
      await page.evaluate(() =>
        window.talviraPreview.emit('dictation-partial', {
          text: 'so this is a rather long stretch of speech that cannot fit into the small window at all finally',
        }),
      );
      await words.getByText(/finally$/).waitFor();
      const boxes = await page.evaluate(() => {
        const line = document.querySelector('.line-words');
        const run = line.firstElementChild.firstChild;
        const range = document.createRange();
        range.setStart(run, run.data.length - 'finally'.length);
        range.setEnd(run, run.data.length);
        const last = range.getBoundingClientRect();
        const box = line.getBoundingClientRect();
        const bar = document.querySelector('.status-bar').getBoundingClientRect();
        return { last: [last.left, last.right], box: [box.left, box.right, box.bottom], bar: bar.bottom, cut: line.scrollWidth > line.clientWidth };
      });
      assert.ok(boxes.cut, JSON.stringify(boxes));
      assert.ok(boxes.last[0] >= boxes.box[0] && boxes.last[1] <= boxes.box[1] + 0.5, `newest word out of view ${JSON.stringify(boxes)}`);
      assert.ok(boxes.box[2] <= boxes.bar, `words below the bar ${JSON.stringify(boxes)}`);
      await assertFits(page);
      await screenshot(page, 'overlay-words-long');

      await page.evaluate(() => window.talviraPreview.invoke('stop_dictation', {}));
      await page.locator('.status-bar.phase-success .line-words:not(.provisional)').getByText(/^This is a preview dictation\./).waitFor();
      await screenshot(page, 'overlay-words-result');
      const rules = { 'label-content-name-mismatch': { enabled: false } };
      assert.deepEqual(await seriousViolations(page, { rules }), []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('shows German texts after the app language is saved as German', TIMEOUT, async () => {
    const { page, context } = await openPage(browser, overlayUrl(), { viewport: BAR });
    try {
      await page.locator('.status-bar').waitFor();
      await page.evaluate(() => {
        const core = window.talviraPreview;
        core.emit('settings-state', { ...core.state.settings, ui_language: 'de' });
      });
      await page.locator('.line-one').getByText('Bereit, wenn du es bist').waitFor();
      await page.getByRole('button', { name: 'Einstellungen öffnen' }).waitFor();
      await screenshot(page, 'overlay-german');
    } finally {
      await context.close();
    }
  });
});

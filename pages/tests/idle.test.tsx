// A shown page at rest schedules nothing: no frame callbacks, no animation, and no timer
// apart from the main window's allowance refresh every 30 s. Timers run only while a
// dictation records, and stop with it.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { FakeCore, connected, mount, type Mounted } from './harness';

let mounted: Mounted | undefined;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'Date'] });
});
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
  vi.useRealTimers();
});

const success = { phase: 'success', id: 'r1', text: 'Done.', delivery: { inserted: true, copied: false, message: 'ready' } };

describe('a page at rest', () => {
  it.each([
    ['main window', false, 1],
    ['overlay', true, 0],
  ])('the %s keeps only what it must while idle, before and after a dictation', async (_name, overlay, atRest) => {
    const core = new FakeCore(connected({ permissions: { microphone: 'granted', insertion: 'available' } }));
    mounted = await mount(core, { overlay });
    expect(vi.getTimerCount()).toBe(atRest);

    await core.emit('dictation-state', { phase: 'recording', max_seconds: 120, request_id: 'a' });
    await core.emit('dictation-partial', { text: 'hello' });
    await core.emit('audio-level', 0.3);
    expect(vi.getTimerCount()).toBe(atRest + 1);

    for (const state of [{ phase: 'transcribing', id: 'r1' }, success, { phase: 'idle' }]) {
      core.state.dictation = state;
      await core.emit('dictation-state', state);
    }
    expect(vi.getTimerCount()).toBe(atRest);
  });

  it('runs endless animations only while something happens', () => {
    const css = readFileSync(resolve(__dirname, '../src/style.css'), 'utf8');
    const endless = [...css.matchAll(/([^{}]+)\{[^{}]*animation:[^;{}]*infinite[^{}]*\}/g)].map((m) => m[1].trim());
    expect(endless.length).toBeGreaterThan(0);
    for (const selector of endless) expect(selector).toMatch(/\.phase-recording|\.meter-thinking/);
  });
});

import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { FakeCore, button, click, connected, fill, hasButton, mount, settle, text, type Mounted } from './harness';
import { createPreviewCore } from '../src/preview';
import { DEFAULT_SETTINGS, type HistoryEntry, type Settings, type Snapshot } from '../src/types';

let mounted: Mounted | undefined;
afterEach(() => {
  mounted?.unmount();
  mounted = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const RESULT = { phase: 'success', text: 'Last words', id: 'r1', delivery: { inserted: true } };

function withHistory(settings: Partial<Settings> = {}, extra: Partial<Snapshot> = {}): Snapshot {
  return connected({ settings: { ...DEFAULT_SETTINGS, history: true, ...settings }, ...extra });
}

function entry(id: string, text: string, extra: Partial<HistoryEntry> = {}): HistoryEntry {
  return { id, text, time: '2025-03-04T09:15:00Z', duration_ms: 8_000, service: 'talvira', outcome: 'typed', ...extra };
}

/** A core whose history answers `search_history` by substring, newest first, as the app does. */
function coreWithHistory(entries: HistoryEntry[], snapshot: Snapshot = withHistory()): FakeCore {
  const core = new FakeCore(snapshot);
  const kept = [...entries];
  core.answers.search_history = (args) =>
    kept.filter((e) => e.text.toLowerCase().includes(String(args.query).toLowerCase())).slice(0, Number(args.limit));
  core.answers.delete_history_entry = (args) => {
    kept.splice(kept.findIndex((e) => e.id === args.id), 1);
    return null;
  };
  core.answers.clear_history = () => {
    kept.length = 0;
    return null;
  };
  return core;
}

const card = (root: HTMLElement) => root.querySelector<HTMLElement>('section.history');
const items = (root: HTMLElement) => [...root.querySelectorAll<HTMLElement>('.history-entry')];
const searchField = (root: HTMLElement) => root.querySelector<HTMLInputElement>('#history-search')!;

describe('history off and on', () => {
  it.each<[string, Partial<Settings>, string, string]>([
    ['off', { history: false }, 'en-US', 'Kept here for this session. No local transcript history.'],
    ['on for 7 days', { history: true, history_days: 7 }, 'en-US', 'Kept in your history on this computer for 7 days.'],
    ['on for a year', { history: true, history_days: 365 }, 'en-US', 'Kept in your history on this computer for a year.'],
    ['on for 30 days, in German', { history: true, history_days: 30 }, 'de-DE', 'Bleibt 30 Tage im Verlauf auf diesem Computer.'],
  ])('%s: the sentence under the last result', async (_, settings, language, sentence) => {
    const core = coreWithHistory([], connected({ settings: { ...DEFAULT_SETTINGS, ...settings }, last: RESULT }));
    mounted = await mount(core, { language });
    expect(mounted.root.querySelector('.result')!.textContent).toContain(sentence);
  });

  it('shows no History card and asks nothing about a history while it is off', async () => {
    const core = coreWithHistory([entry('1', 'Kept words')], connected({ last: RESULT }));
    mounted = await mount(core);
    await core.emit('dictation-state', RESULT);
    expect(card(mounted.root)).toBeNull();
    expect(core.called('search_history')).toEqual([]);
  });
});

describe('the History card', () => {
  it('lists the newest entries with local time, duration and outcome, leaving out malformed ones', async () => {
    const core = coreWithHistory([]);
    core.answers.search_history = () => [
      entry('2', 'Second thought.', { duration_ms: 65_000, outcome: 'failed', heard: 'um second thought' }),
      { id: 3, text: 'no string id' },
      entry('1', 'First thought', { outcome: 'copied', time: 'not a time' }),
    ];
    mounted = await mount(core);
    expect(core.called('search_history').map((c) => c.args)).toEqual([{ query: '', limit: 50 }]);
    const [second, first, ...rest] = items(mounted.root);
    expect(rest).toEqual([]);
    expect(second.querySelector('.history-text')!.textContent).toBe('Second thought.');
    // The words before a language model tidied them, quietly beside them.
    expect(second.querySelector('.history-heard.muted')!.textContent).toBe('As transcribed: um second thought');
    expect(first.querySelector('.history-heard')).toBeNull();
    expect(second.querySelector('time')!.getAttribute('datetime')).toBe('2025-03-04T09:15:00Z');
    expect(second.querySelector('.history-meta')!.textContent).toMatch(/2025.* · 1 min 5 s · Not delivered$/);
    expect(first.querySelector('.history-meta')!.textContent).toBe('8 s · Copied');
    for (const name of ['Copy', 'Type again', 'Delete']) expect(hasButton(first, name)).toBe(true);
  });

  it('searches once the typing pauses, and tells an empty history from a search without matches', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const core = coreWithHistory([]);
    mounted = await mount(core);
    expect(text(card(mounted.root)!)).toContain('No dictations in your history yet.');
    await fill(searchField(mounted.root), 'me');
    await fill(searchField(mounted.root), 'meet');
    await fill(searchField(mounted.root), ' meeting ');
    expect(core.called('search_history')).toHaveLength(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(150);
    });
    await settle();
    expect(core.called('search_history').map((c) => c.args)).toEqual([
      { query: '', limit: 50 },
      { query: 'meeting', limit: 50 },
    ]);
    expect(text(card(mounted.root)!)).toContain('Nothing in your history matches your search.');
  });

  it('shows only the newest search when an older answer arrives late', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const core = coreWithHistory([]);
    const pending: ((entries: HistoryEntry[]) => void)[] = [];
    mounted = await mount(core);
    core.answers.search_history = () => new Promise((resolve) => pending.push(resolve));
    await fill(searchField(mounted.root), 'old');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(150);
    });
    await fill(searchField(mounted.root), 'new');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(150);
    });
    expect(pending).toHaveLength(2);
    pending[1]([entry('n', 'new answer')]);
    await settle();
    pending[0]([entry('o', 'old answer')]);
    await settle();
    expect(items(mounted.root).map((li) => li.querySelector('.history-text')!.textContent)).toEqual(['new answer']);
  });

  it('asks again for the list after a successful dictation, keeping the search', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const entries = [entry('1', 'Call the office')];
    const core = coreWithHistory(entries);
    mounted = await mount(core);
    await fill(searchField(mounted.root), 'note');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(150);
    });
    entries.unshift(entry('2', 'A note to self'));
    core.answers.search_history = (args) => entries.filter((e) => e.text.toLowerCase().includes(String(args.query)));
    await core.emit('dictation-state', { phase: 'recording' });
    expect(core.called('search_history')).toHaveLength(2);
    await core.emit('dictation-state', RESULT);
    expect(core.called('search_history').at(-1)!.args).toEqual({ query: 'note', limit: 50 });
    expect(items(mounted.root).map((li) => li.querySelector('.history-text')!.textContent)).toEqual(['A note to self']);
  });

  it('deletes one entry at once, and clears everything only after asking', async () => {
    const core = coreWithHistory([entry('2', 'Second'), entry('1', 'First')]);
    mounted = await mount(core);
    await click(button(items(mounted.root)[0], 'Delete'));
    expect(core.called('delete_history_entry').map((c) => c.args)).toEqual([{ id: '2' }]);
    expect(items(mounted.root).map((li) => li.querySelector('.history-text')!.textContent)).toEqual(['First']);
    expect(document.activeElement?.id).toBe('history-heading');

    await click(button(mounted.root, 'Clear history'));
    expect(text(card(mounted.root)!)).toContain('Delete every entry of your history on this computer?');
    expect(document.activeElement?.textContent).toBe('Keep them');
    await click(button(mounted.root, 'Keep them'));
    expect(core.called('clear_history')).toEqual([]);
    expect(items(mounted.root)).toHaveLength(1);

    await click(button(mounted.root, 'Clear history'));
    await click(button(mounted.root, 'Delete all'));
    expect(core.called('clear_history')).toHaveLength(1);
    expect(items(mounted.root)).toEqual([]);
    expect(text(card(mounted.root)!)).toContain('No dictations in your history yet.');
    expect(hasButton(mounted.root, 'Clear history')).toBe(false);
  });

  it('shows a refusal from the app in the card and keeps the entry', async () => {
    const core = coreWithHistory([entry('1', 'Words')]);
    core.answers.delete_history_entry = () => {
      throw 'Could not change your history. Please try again.';
    };
    core.answers.type_history_entry = () => {
      throw 'Finish your dictation first.';
    };
    mounted = await mount(core);
    await click(button(items(mounted.root)[0], 'Delete'));
    expect(text(card(mounted.root)!)).toContain('Could not change your history. Please try again.');
    expect(items(mounted.root)).toHaveLength(1);
    await click(button(items(mounted.root)[0], 'Type again'));
    expect(core.called('type_history_entry').map((c) => c.args)).toEqual([{ id: '1' }]);
    expect(card(mounted.root)!.querySelector('[role="alert"]')!.textContent).toBe('Finish your dictation first.');
  });

  it('tells a history the app could not use until dismissed, through later searches', async () => {
    const core = coreWithHistory([entry('1', 'Words')]);
    mounted = await mount(core);
    await core.emit('history-state', { problem: 'The history on this computer could not be opened.' });
    await core.emit('dictation-state', RESULT);
    const notice = () => card(mounted!.root)!.querySelector('.history-notice');
    expect(notice()?.textContent).toContain('The history on this computer could not be opened.');
    await click(button(card(mounted.root)!, 'Dismiss'));
    expect(notice()).toBeNull();
  });

  it('copies an entry from the page, and says so when the clipboard refuses', async () => {
    const writeText = vi.fn<(text: string) => Promise<void>>().mockResolvedValue(undefined);
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText }, language: 'en-US' });
    const core = coreWithHistory([entry('1', 'Copy me')]);
    mounted = await mount(core);
    await click(button(items(mounted.root)[0], 'Copy'));
    expect(writeText).toHaveBeenCalledWith('Copy me');
    expect(mounted.root.querySelector('.toast')?.textContent).toBe('Copied');
    // The copy goes from the page: the app's command for the current result is not used.
    expect(core.called('copy_result')).toEqual([]);

    writeText.mockRejectedValue(new Error('denied'));
    document.execCommand = () => false;
    await click(button(items(mounted.root)[0], 'Copy'));
    expect(text(card(mounted.root)!)).toContain('Could not copy this entry. Select its text and copy it yourself.');
  });

  it('offers Type again only while no dictation runs', async () => {
    const core = coreWithHistory([entry('1', 'Words')], withHistory({}, { dictation: { phase: 'recording', max_seconds: 120 } }));
    mounted = await mount(core);
    expect(button(items(mounted.root)[0], 'Type again').disabled).toBe(true);
    expect(button(items(mounted.root)[0], 'Copy').disabled).toBe(false);
  });
});

describe('history settings', () => {
  const checkbox = (root: HTMLElement) => root.querySelector<HTMLInputElement>('#setting-history')!;
  const days = (root: HTMLElement) => root.querySelector<HTMLSelectElement>('#setting-history-days');

  async function toggle(root: HTMLElement) {
    await act(() => checkbox(root).click());
    await settle();
  }

  it('turns the history on with a retention, without asking', async () => {
    const core = new FakeCore(connected());
    core.answers.save_settings = (args) => args.settings;
    mounted = await mount(core);
    expect(checkbox(mounted.root).checked).toBe(false);
    expect(days(mounted.root)).toBeNull();
    await toggle(mounted.root);
    expect([...days(mounted.root)!.options].map((o) => [o.value, o.textContent])).toEqual([
      ['7', '7 days'],
      ['30', '30 days'],
      ['365', '1 year'],
    ]);
    expect(days(mounted.root)!.value).toBe('30');
    await act(() => {
      days(mounted!.root)!.value = '365';
      days(mounted!.root)!.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click(button(mounted.root, 'Save preferences'));
    expect(core.called('save_settings')[0].args.settings).toMatchObject({ history: true, history_days: 365 });
    expect(card(mounted.root)).not.toBeNull();
  });

  it('asks before saving the history off, and saves only after Delete history', async () => {
    const core = coreWithHistory([entry('1', 'Words')]);
    core.answers.save_settings = (args) => args.settings;
    mounted = await mount(core);
    await toggle(mounted.root);
    await click(button(mounted.root, 'Save preferences'));
    expect(core.called('save_settings')).toEqual([]);
    expect(text(mounted.root)).toContain('Turn off the history and delete every entry on this computer?');
    expect(hasButton(mounted.root, 'Save preferences')).toBe(false);

    await click(button(mounted.root, 'Keep it'));
    expect(core.called('save_settings')).toEqual([]);
    expect(checkbox(mounted.root).checked).toBe(true);
    expect(document.activeElement).toBe(checkbox(mounted.root));

    await toggle(mounted.root);
    await click(button(mounted.root, 'Save preferences'));
    await click(button(mounted.root, 'Delete history'));
    expect(core.called('save_settings').map((c) => (c.args.settings as Settings).history)).toEqual([false]);
    expect(card(mounted.root)).toBeNull();
    expect(hasButton(mounted.root, 'Save preferences')).toBe(true);
  });
});

describe('the preview core history', () => {
  it('keeps finished dictations only while on, finds them by every word, and forgets them when turned off', async () => {
    const core = createPreviewCore();
    const finish = (text: string, delivery: object) => core.publish({ phase: 'success', text, delivery, billed_seconds: 4, id: text });
    finish('Before the history', { inserted: true });
    await core.invoke('save_settings', { settings: { ...core.state.settings, history: true, history_days: 7 } });
    finish('Call Anna about the budget', { copied: true });
    finish('Budget for Anna', { inserted: false, copied: false, message: 'insertion_failed' });
    const found = (await core.invoke('search_history', { query: ' anna  BUDGET ', limit: 50 })) as HistoryEntry[];
    expect(found.map((e) => [e.text, e.outcome, e.duration_ms])).toEqual([
      ['Budget for Anna', 'failed', 4000],
      ['Call Anna about the budget', 'copied', 4000],
    ]);
    expect(await core.invoke('search_history', { query: '', limit: 1 })).toHaveLength(1);
    await expect(core.invoke('type_history_entry', { id: 'gone' })).rejects.toBe('This dictation is no longer in your history.');
    await expect(core.invoke('save_settings', { settings: { ...core.state.settings, history_days: 90 } })).rejects.toBe(
      'Keep the history for 7, 30 or 365 days.',
    );
    await core.invoke('delete_history_entry', { id: found[0].id });
    expect(core.history.map((e) => e.text)).toEqual(['Call Anna about the budget']);
    await core.invoke('save_settings', { settings: { ...core.state.settings, history: false } });
    expect(core.history).toEqual([]);
    expect(await core.invoke('search_history', { query: '', limit: 50 })).toEqual([]);
  });
});

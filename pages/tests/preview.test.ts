import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPreviewCore } from '../src/preview';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function recordEvents(core: ReturnType<typeof createPreviewCore>) {
  const events: [string, unknown][] = [];
  for (const name of ['dictation-state', 'account-state', 'settings-state', 'permission-state']) {
    core.listen(name, (payload) => events.push([name, payload]));
  }
  return events;
}

describe('preview core', () => {
  it('signs in after 600 ms with the sample allowance, and refuses a second sign-in meanwhile', async () => {
    const core = createPreviewCore();
    const events = recordEvents(core);
    await core.invoke('start_login', {});
    await expect(core.invoke('start_login', {})).rejects.toBe('Finish signing in in your browser first.');
    await vi.advanceTimersByTimeAsync(599);
    expect(core.state.account.connected).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.state.account).toMatchObject({ connected: true, connecting: false, quota: { plan: 'free', total_included_seconds: 3600, dictation_remaining_seconds: 3240 } });
    await vi.advanceTimersByTimeAsync(1);
    expect(events.filter(([name]) => name === 'account-state').map(([, account]) => (account as { connecting: boolean }).connecting)).toEqual([true, false]);
  });

  it('runs a manual dictation to a result that blocks the next one until it is closed', async () => {
    const core = createPreviewCore();
    await core.invoke('start_login', {});
    await vi.advanceTimersByTimeAsync(600);
    await core.invoke('save_settings', { settings: { ...core.state.settings, output: 'manual' } });
    await core.invoke('start_dictation', {});
    expect(core.state.dictation).toMatchObject({ phase: 'recording', max_seconds: 120 });
    await core.invoke('stop_dictation', {});
    expect(core.state.dictation.phase).toBe('transcribing');
    await vi.advanceTimersByTimeAsync(900);
    expect(core.state.dictation).toMatchObject({ phase: 'success', billed_seconds: 6, delivery: { message: 'manual_copy', copied: false } });
    await expect(core.invoke('start_dictation', {})).rejects.toBe('Copy or close the current result before starting another dictation.');
    await expect(core.invoke('dismiss_overlay_result', { resultId: 'older' })).rejects.toBe('This result is no longer waiting to be copied.');
    await core.invoke('dismiss_overlay_result', { resultId: core.state.dictation.id });
    expect(core.state.dictation).toEqual({ phase: 'idle' });
    expect(core.state.last?.delivery?.message).toBe('manual_closed');
    await expect(core.invoke('dismiss_overlay_result', { resultId: core.state.last?.id })).rejects.toBe('This result is no longer waiting to be copied.');
  });

  it('refuses what the native core refuses', async () => {
    const core = createPreviewCore();
    await expect(core.invoke('copy_result', {})).rejects.toBe('There is no text to copy yet.');
    await expect(core.invoke('report_setup_event', { event: '' })).rejects.toBe('Unsupported setup event.');
    await expect(core.invoke('open_page', { page: 'microphone' })).rejects.toBe('Open your system settings and allow microphone access for Talvira.');
    await expect(core.invoke('save_settings', { settings: { ...core.state.settings, extra: 1 } })).rejects.toMatch(/settings/);
    await expect(core.invoke('no_such_command', {})).rejects.toMatch(/no_such_command/);
    expect(await core.invoke('open_page', { page: 'privacy' })).toBeNull();
  });

  it('keeps only whether an API key is stored, and refuses one over http:// to another machine', async () => {
    const core = createPreviewCore();
    const server = { ...core.state.settings, local_engine: 'server', server_url: 'http://10.0.0.2/v1/audio/transcriptions' };
    await core.invoke('save_settings', { settings: server });
    await expect(core.invoke('set_server_key', { key: 'sk-1' })).rejects.toBe(
      'An API key needs an https:// address unless the server runs on this computer.',
    );
    await core.invoke('save_settings', { settings: { ...server, server_url: 'https://api.example.com' } });
    await core.invoke('set_server_key', { key: 'sk-1' });
    expect(core.state.server_key_set).toBe(true);
    expect(JSON.stringify(await core.invoke('get_state', {}))).not.toContain('sk-1');
    await expect(core.invoke('save_settings', { settings: server })).rejects.toBe(
      'An API key needs an https:// address unless the server runs on this computer.',
    );
    await expect(core.invoke('save_settings', { settings: { ...server, server_url: 'example.com' } })).rejects.toBe(
      "Enter the transcription server's address, starting with https:// or http://.",
    );
    await core.invoke('set_server_key', { key: '' });
    expect(core.state.server_key_set).toBe(false);
  });
});

describe('preview core while recording', () => {
  it('sends the words heard so far only while recording, and refuses a pause it does not know', async () => {
    const core = createPreviewCore();
    const partials: string[] = [];
    core.listen('dictation-partial', (payload) => partials.push((payload as { text: string }).text));
    await core.invoke('start_login', {});
    await vi.advanceTimersByTimeAsync(600);
    await core.invoke('start_dictation', {});
    await vi.advanceTimersByTimeAsync(1_250);
    expect(partials).toEqual(['This', 'This is', 'This is a']);
    await core.invoke('stop_dictation', {});
    await vi.advanceTimersByTimeAsync(5_000);
    expect(partials).toHaveLength(3);
    expect(core.state.dictation.phase).toBe('success');
    expect(vi.getTimerCount()).toBe(0);

    for (const pause of [11, -1, 2.5]) {
      await expect(core.invoke('save_settings', { settings: { ...core.state.settings, stop_after_silence_seconds: pause } })).rejects.toBe(
        'Choose a pause between 1 and 10 seconds, or never.',
      );
    }
    await core.invoke('save_settings', { settings: { ...core.state.settings, stop_after_silence_seconds: 10 } });
    expect(core.state.settings.stop_after_silence_seconds).toBe(10);
  });
});

// The History card of the main window, shown while the user keeps a history on this
// computer: a full-text search over the kept dictations, newest first, and for each
// entry Copy, Type again and Delete, plus Clear history after asking. The card asks the
// core for the list when it appears, a moment after the search text stops changing,
// after every successful dictation and after every change made here. It runs no timer
// while nothing is typed.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { usePage } from '../pageCore';
import { coreSentence, type TextKey } from '../texts';
import type { HistoryEntry, Settings } from '../types';

export const HISTORY_LIMIT = 50;
export const SEARCH_DELAY_MS = 150;

const OUTCOME_KEYS: Record<string, TextKey> = {
  typed: 'historyTyped',
  copied: 'historyCopied',
  shown: 'historyShown',
  failed: 'historyFailed',
};

const KEPT_KEYS: Record<number, TextKey> = { 7: 'historyKept7', 30: 'historyKept30', 365: 'historyKept365' };

/** The sentence under the last result: how long it stays on this computer. */
export function keptSentenceKey(settings: Partial<Settings> | null | undefined): TextKey {
  if (settings?.history !== true) return 'noHistory';
  return KEPT_KEYS[settings.history_days ?? 0] ?? 'historyKept';
}

/** The entries of a `search_history` answer; anything malformed is left out. */
export function historyEntries(answer: unknown): HistoryEntry[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((item): item is HistoryEntry => !!item && typeof item === 'object' && typeof item.id === 'string' && typeof item.text === 'string')
    .map((item) => ({
      id: item.id,
      text: item.text,
      time: typeof item.time === 'string' ? item.time : '',
      duration_ms: typeof item.duration_ms === 'number' ? item.duration_ms : Number.NaN,
      service: typeof item.service === 'string' ? item.service : '',
      outcome: typeof item.outcome === 'string' ? item.outcome : '',
      ...(typeof item.heard === 'string' && item.heard !== '' ? { heard: item.heard } : {}),
    }));
}

/** "8 s", "1 min 5 s", "2 min"; empty for a duration that is not a number of milliseconds. */
export function formatDuration(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return '';
  const total = Math.round(ms / 1000);
  if (total < 60) return `${total} s`;
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return seconds === 0 ? `${minutes} min` : `${minutes} min ${seconds} s`;
}

/** The entry's time as local date and time in the page language; empty when it is no time. */
export function formatEntryTime(time: string, language: string): string {
  const date = new Date(time);
  if (time === '' || Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(language === 'de' ? 'de-DE' : 'en-GB', { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

/** Copies with the asynchronous clipboard, else by selecting the shown text; true when copied. */
async function copyText(text: string, shown: HTMLElement | null): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    if (!shown) return false;
    const selection = window.getSelection();
    try {
      const range = document.createRange();
      range.selectNodeContents(shown);
      selection?.removeAllRanges();
      selection?.addRange(range);
      const copied = document.execCommand('copy');
      if (copied) selection?.removeAllRanges();
      return copied;
    } catch {
      return false;
    }
  }
}

interface EntryProps {
  entry: HistoryEntry;
  disabled: boolean;
  typingDisabled: boolean;
  onCopy: (entry: HistoryEntry, shown: HTMLElement | null) => void;
  onTypeAgain: (entry: HistoryEntry) => void;
  onDelete: (entry: HistoryEntry) => void;
}

function Entry({ entry, disabled, typingDisabled, onCopy, onTypeAgain, onDelete }: EntryProps) {
  const { texts } = usePage();
  const { t, language } = texts;
  const shown = useRef<HTMLParagraphElement>(null);
  const time = formatEntryTime(entry.time, language);
  const duration = formatDuration(entry.duration_ms);
  const outcome = OUTCOME_KEYS[entry.outcome];
  const details = [duration, outcome ? t(outcome) : ''].filter((part) => part !== '').join(' · ');
  return (
    <li class="history-entry">
      <p class="history-text" dir="auto" ref={shown}>
        {entry.text}
      </p>
      {typeof entry.heard === 'string' && entry.heard !== '' && entry.heard !== entry.text && (
        // The words before the language model tidied them, kept quietly beside them.
        <p class="history-heard small muted">
          {t('historyHeard')} <span dir="auto">{entry.heard}</span>
        </p>
      )}
      <p class="history-meta small muted">
        {time && <time dateTime={entry.time}>{time}</time>}
        {time && details !== '' && ' · '}
        {details}
      </p>
      <div class="row wrap history-actions">
        <button type="button" class="button" onClick={() => onCopy(entry, shown.current)}>
          {t('historyCopy')}
        </button>
        <button type="button" class="button" disabled={disabled || typingDisabled} onClick={() => onTypeAgain(entry)}>
          {t('historyTypeAgain')}
        </button>
        <button type="button" class="text-button" disabled={disabled} onClick={() => onDelete(entry)}>
          {t('historyDelete')}
        </button>
      </div>
    </li>
  );
}

export function HistoryCard() {
  const { snapshot, derived, texts, bridge, busy, attempt, showToast } = usePage();
  const { t } = texts;
  const [query, setQuery] = useState('');
  // The list as the core last answered, and the search it answered; null until the first answer.
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [answeredQuery, setAnsweredQuery] = useState('');
  const [problem, setProblem] = useState('');
  const [notice, setNotice] = useState('');
  const [askingClear, setAskingClear] = useState(false);
  const queryRef = useRef('');
  const sequence = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);
  const heading = useRef<HTMLHeadingElement>(null);
  const keepAll = useRef<HTMLButtonElement>(null);

  // Only the newest search is shown: an older answer that arrives late is dropped.
  const search = useCallback(
    async (text: string) => {
      const mine = ++sequence.current;
      try {
        const answer = await bridge.invoke('search_history', { query: text, limit: HISTORY_LIMIT });
        if (!mounted.current || mine !== sequence.current) return;
        setEntries(historyEntries(answer));
        setAnsweredQuery(text);
        setProblem('');
      } catch (error) {
        if (!mounted.current || mine !== sequence.current) return;
        setProblem(errorText(error));
      }
    },
    [bridge],
  );

  const refresh = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = undefined;
    void search(queryRef.current.trim());
  }, [search]);

  const days = snapshot?.settings.history_days;
  useEffect(() => {
    refresh();
  }, [refresh, days]);

  useEffect(() => {
    mounted.current = true;
    const off = bridge.listen('dictation-state', (state) => {
      if (state && typeof state === 'object' && state.phase === 'success') refresh();
    });
    // A history the app could not use, or set aside as damaged: told until dismissed.
    const offProblem = bridge.listen('history-state', (state) => {
      if (mounted.current && state && typeof state.problem === 'string' && state.problem !== '') setNotice(state.problem);
    });
    return () => {
      mounted.current = false;
      off();
      offProblem();
      clearTimeout(timer.current);
    };
  }, [bridge, refresh]);

  useEffect(() => {
    if (askingClear) keepAll.current?.focus();
  }, [askingClear]);

  const onInput = (value: string) => {
    setQuery(value);
    queryRef.current = value;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      void search(value.trim());
    }, SEARCH_DELAY_MS);
  };

  const copy = async (entry: HistoryEntry, shown: HTMLElement | null) => {
    setProblem('');
    if (await copyText(entry.text, shown)) showToast(t('copied'));
    else if (mounted.current) setProblem(t('historyCopyFailed'));
  };

  const typeAgain = async (entry: HistoryEntry) => {
    setProblem('');
    const answer = await attempt('type_history_entry', { id: entry.id });
    if (answer.error !== undefined && mounted.current) setProblem(answer.error);
  };

  const remove = async (entry: HistoryEntry) => {
    setProblem('');
    const answer = await attempt('delete_history_entry', { id: entry.id });
    if (!mounted.current) return;
    if (answer.error !== undefined) {
      setProblem(answer.error);
      return;
    }
    setEntries((current) => current?.filter((kept) => kept.id !== entry.id) ?? current);
    // The pressed button is gone with its entry; the card's heading keeps the focus in the card.
    heading.current?.focus();
    showToast(t('historyDeleted'));
    refresh();
  };

  const clearAll = async () => {
    setProblem('');
    const answer = await attempt('clear_history');
    if (!mounted.current) return;
    setAskingClear(false);
    if (answer.error !== undefined) {
      setProblem(answer.error);
      return;
    }
    setEntries([]);
    heading.current?.focus();
    showToast(t('historyCleared'));
    refresh();
  };

  const searching = answeredQuery !== '';
  const showClear = entries !== null && (entries.length > 0 || searching);

  return (
    <section class="card history" aria-labelledby="history-heading">
      <div class="card-head">
        <h2 id="history-heading" ref={heading} tabIndex={-1}>
          {t('history')}
        </h2>
        {showClear && !askingClear && (
          <button type="button" class="text-button" disabled={busy} onClick={() => setAskingClear(true)}>
            {t('historyClear')}
          </button>
        )}
      </div>
      {askingClear && (
        <div class="confirm" role="group" aria-labelledby="history-clear-question">
          <p id="history-clear-question" role="alert">
            {t('historyClearQuestion')}
          </p>
          <div class="row wrap">
            <button type="button" class="button danger" disabled={busy} onClick={() => void clearAll()}>
              {t('historyClearYes')}
            </button>
            <button type="button" class="button" ref={keepAll} onClick={() => setAskingClear(false)}>
              {t('historyClearNo')}
            </button>
          </div>
        </div>
      )}
      <div class="field history-search">
        <label for="history-search">{t('historySearch')}</label>
        <input
          id="history-search"
          type="search"
          autocomplete="off"
          spellcheck={false}
          value={query}
          onInput={(event) => onInput(event.currentTarget.value)}
        />
      </div>
      {problem && (
        <p class="form-error" role="alert">
          {coreSentence(problem, texts)}
        </p>
      )}
      {notice && (
        <div class="form-error history-notice" role="alert">
          <p>{coreSentence(notice, texts)}</p>
          <button type="button" class="button" onClick={() => setNotice('')}>
            {t('historyNoticeDismiss')}
          </button>
        </div>
      )}
      {entries !== null && entries.length === 0 && (
        <p class="small muted history-empty" role="status">
          {t(searching ? 'historyNoMatch' : 'historyEmpty')}
        </p>
      )}
      {entries !== null && entries.length > 0 && (
        <ul class="history-list" aria-label={t('history')}>
          {entries.map((entry) => (
            <Entry
              key={entry.id}
              entry={entry}
              disabled={busy}
              typingDisabled={derived.active}
              onCopy={(chosen, shown) => void copy(chosen, shown)}
              onTypeAgain={(chosen) => void typeAgain(chosen)}
              onDelete={(chosen) => void remove(chosen)}
            />
          ))}
        </ul>
      )}
      {entries !== null && entries.length >= HISTORY_LIMIT && <p class="small muted">{t('historyLimit')}</p>}
    </section>
  );
}

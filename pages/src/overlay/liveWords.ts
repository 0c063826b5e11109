// The words heard so far in the running dictation, as the overlay shows them: provisional
// while the dictation records and finishes, replaced by the result when it arrives, gone
// after a failure and when the next dictation starts. A dictation without such words
// shows nothing here.

import type { DictationState } from '../types';

export interface LiveWords {
  /** The latest words heard; empty when none arrived in this dictation. */
  readonly text: string;
  /** The phase of the latest dictation state, so late words after the recording are ignored. */
  readonly phase: string;
  /** The request id of the dictation the words belong to, when the core named one. */
  readonly request: string | null;
}

export const NO_WORDS: LiveWords = { text: '', phase: 'idle', request: null };

const KEPT_PHASES = ['recording', 'uploading', 'transcribing', 'success'];

/** The words after a `dictation-state` event (or a snapshot's dictation state). */
export function wordsAfterState(words: LiveWords, state: DictationState | null | undefined): LiveWords {
  const phase = typeof state?.phase === 'string' ? state.phase : 'idle';
  const request = typeof state?.request_id === 'string' ? state.request_id : null;
  const sameDictation = request === null || words.request === null || request === words.request;
  if (phase === 'connecting' || !KEPT_PHASES.includes(phase) || (phase === 'recording' && !sameDictation)) {
    return { text: '', phase, request };
  }
  return { text: words.text, phase, request: words.request ?? request };
}

/** The words after a `dictation-partial` event: taken only while the dictation records. */
export function wordsAfterPartial(words: LiveWords, payload: unknown): LiveWords {
  if (words.phase !== 'recording' || !payload || typeof payload !== 'object') return words;
  const text = (payload as { text?: unknown }).text;
  if (typeof text !== 'string') return words;
  const trimmed = text.trim();
  return trimmed === words.text ? words : { ...words, text: trimmed };
}

export interface ShownWords {
  text: string;
  /** True while the words may still change; false for the result that replaced them. */
  provisional: boolean;
}

/** What the overlay shows for the dictation state on screen, or null for nothing. */
export function shownWords(words: LiveWords, state: DictationState | null | undefined): ShownWords | null {
  if (words.text === '') return null;
  const phase = state?.phase;
  if (phase === 'recording' || phase === 'uploading' || phase === 'transcribing') return { text: words.text, provisional: true };
  if (phase === 'success' && typeof state?.text === 'string' && state.text !== '') return { text: state.text, provisional: false };
  return null;
}

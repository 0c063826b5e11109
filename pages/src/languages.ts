// The speaking languages the form offers, each by its own name, as the form and the
// overlay show them.

export const SPEAKING_LANGUAGES: readonly (readonly [string, string])[] = [
  ['en', 'English'],
  ['de', 'Deutsch'],
  ['fr', 'Français'],
  ['es', 'Español'],
  ['it', 'Italiano'],
  ['pt', 'Português'],
  ['nl', 'Nederlands'],
  ['pl', 'Polski'],
  ['ja', '日本語'],
  ['zh', '中文'],
];

/** The name the form gives a language code; a code it does not offer is shown as it is. */
export function speakingLanguageName(code: string): string {
  return SPEAKING_LANGUAGES.find(([known]) => known === code)?.[1] ?? code;
}

/**
 * The language the overlay names while recording: the dictation's own when it is a set
 * language other than the one the app is shown in; none for "auto" or the same one.
 */
export function shownDictationLanguage(language: unknown, displayLanguage: string): string | null {
  if (typeof language !== 'string' || language === '' || language === 'auto') return null;
  if (language === displayLanguage) return null;
  return speakingLanguageName(language);
}

import { describe, expect, it } from 'vitest';
import { coreSentence, de, en, pageLanguage, permissionStatesDe, permissionStatesEn, textsFor } from '../src/texts';

describe('text tables', () => {
  it('hold the same keys and nine permission values in both languages', () => {
    expect(Object.keys(en)).toHaveLength(314);
    expect(Object.keys(de).sort()).toEqual(Object.keys(en).sort());
    expect(Object.keys(permissionStatesEn)).toHaveLength(9);
    expect(Object.keys(permissionStatesDe).sort()).toEqual(Object.keys(permissionStatesEn).sort());
  });

  it('have no empty text and keep the typography', () => {
    for (const table of [en, de, permissionStatesEn, permissionStatesDe]) {
      for (const [key, text] of Object.entries(table)) {
        expect(text, key).not.toBe('');
        expect(text, key).not.toContain("'");
        expect(text, key).not.toContain('...');
      }
    }
    expect(en.errorTitle).toBe('Let’s get you back to dictating');
    expect(en.browser).toBe('Continue in your browser…');
    expect(en.shared).toBe('Shared with API & MCP · no paid overage');
  });

  it('use the German rows as written', () => {
    expect(de).toMatchObject({
      tag: 'DESKTOP-VORSCHAU',
      title: 'Deine Stimme. Direkt hier.',
      start: 'Verbinden & loslegen',
      idle: 'Bereit, wenn du es bist',
      recording: 'Ich höre zu',
      success: 'Dein Text ist bereit',
      errorTitle: 'Zurück zum Diktieren',
      holdHint: 'Zum Sprechen halten. Zum Einfügen loslassen.',
      settings: 'So, wie du arbeitest',
      exhausted: 'Dein Audiokontingent ist aufgebraucht.',
      remaining: 'übrig',
      reset: 'Zurückgesetzt am',
      free: 'Free',
      quit: 'Talvira beenden',
    });
    // The informal tone: no formal address anywhere.
    for (const text of Object.values(de)) expect(text).not.toMatch(/\b(Sie|Ihre?[nmrs]?)\b/);
  });
});

describe('sentences from the core', () => {
  const engineLanguage =
    'Dictation is not available in your speaking language. Choose another speaking language in settings. No audio time was used.';
  it.each<[string, string, string]>([
    [engineLanguage, 'en', engineLanguage],
    [engineLanguage, 'de', de.engineLanguageFailed],
    [
      'The transcription engine is not available right now. Please try again in a moment. No audio time was used.',
      'de',
      de.engineUnavailable,
    ],
    [
      'The transcription engine refused this recording. Check how it is set up, for example its API key, then try again.',
      'de',
      de.engineRejected,
    ],
    // The core writes the apostrophe plainly.
    ["The transcription server's address does not work. Check it in settings, then try again.", 'de', de.engineAddress],
    ["The transcription server's address does not work. Check it in settings, then try again.", 'en', en.engineAddress],
    ['The transcription server did not answer in time. Please try again in a moment.', 'de', de.engineTimeout],
    ["Enter the transcription server's address, starting with https:// or http://.", 'de', de.serverAddressInvalid],
    ['Keep the vocabulary to at most 500 entries of at most 64 characters each.', 'de', de.vocabularyLimit],
    ['Choose a pause between 1 and 10 seconds, or never.', 'de', de.silenceInvalid],
    // Any other sentence stays as the core sent it.
    ['This dictation could not finish. No audio time was used. Please try again.', 'de',
      'This dictation could not finish. No audio time was used. Please try again.'],
  ])('%s in %s', (sentence, language, shown) => {
    expect(coreSentence(sentence, textsFor(language))).toBe(shown);
  });
});

describe('language choice', () => {
  it.each<[string | undefined, string | undefined, string]>([
    ['auto', 'de-AT', 'de'],
    ['', 'de', 'de'],
    [undefined, 'DE-ch', 'de'],
    ['auto', 'en-US', 'en'],
    ['auto', undefined, 'en'],
    ['en', 'de-DE', 'en'],
    ['de', 'en-US', 'de'],
    ['fr', 'de-DE', 'fr'],
  ])('app language %s with browser %s gives %s', (ui, browser, language) => {
    expect(pageLanguage(ui, browser)).toBe(language);
  });

  it('falls back to English for a language without a table', () => {
    expect(textsFor('fr').t('quit')).toBe('Quit Talvira');
  });

  it('shows nothing for an unknown key and "unknown" for an unknown permission', () => {
    const texts = textsFor('de');
    expect(texts.t('noSuchKey')).toBe('');
    expect(texts.t('toString')).toBe('');
    expect(texts.permission('granted')).toBe('Erlaubt');
    expect(texts.permission('no_accessibility_permission')).toBe('Noch nicht geprüft');
    expect(textsFor('en').permission(undefined)).toBe('Not checked');
  });
});

#pragma once
// Pronunciations for words the speech engine's dictionary lacks (names, jargon), made by
// flite's US English lexicon and its letter-to-sound rules, in the phone set of the
// PocketSphinx US English model.
#include <optional>
#include <string>
#include <string_view>

namespace local_service {

// The word as the decoder's dictionary spells it: lower-case ASCII letters, with apostrophes
// ("o'brien") and inner hyphens ("x-ray"); accented Latin letters lose their accents
// ("Zoë" -> "zoe", "Weiß" -> "weiss"). Nothing for a word with digits, other punctuation,
// spaces or letters of another script, which the rules cannot say.
std::optional<std::string> dictionary_spelling(std::string_view word);

// The word's phones, upper case and without stress marks, e.g. "T AE L V IH R AH": the
// lexicon's entry when it has one, otherwise what the letter-to-sound rules make of it.
// Nothing when dictionary_spelling() refuses the word or no phone comes of it. Safe to call
// from any thread.
std::optional<std::string> pronounce(std::string_view word);

}  // namespace local_service

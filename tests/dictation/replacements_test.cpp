/*
 * Feeds a table of texts and rules through apply_replacements and compares the whole string that
 * comes back. Each case is one independent call, with no app or service behind it. Together they
 * fix how a match is found, which rule wins where several fit, and what happens to the text around
 * it.
 */
#include "dictation/replacements.h"

#include <gtest/gtest.h>

namespace talvira {
namespace {

TEST(ApplyReplacements, WholeWordsAnyCaseLongestFirstAppliedOnce) {
  struct Case {
    const char* what;
    // The order counts between rules for the same words: with "a" and then "A", the text "a"
    // becomes "first".
    std::vector<Replacement> rules;
    std::string text;
    std::string expected;
  };
  // In "new york is new" both rules fit at the start and the longer one wins, leaving the short
  // one the last word. With an empty replacement, the first "um" takes the space after it along
  // and the one before the full stop takes the space before it. The literals around \xff are split
  // because a hex escape would otherwise take the following letter as another digit.
  const std::vector<Case> cases{
      {"no rules", {}, "Hello  world", "Hello  world"},
      {"punctuation beside the word",
       {{"talvera", "Talvira"}},
       "(talvera), talvera. talvera!",
       "(Talvira), Talvira. Talvira!"},
      {"any case, written as given", {{"TALVERA", "Talvira"}}, "Talvera tALVERA", "Talvira Talvira"},
      {"inside a longer word: left alone", {{"cat", "dog"}}, "cats concat cat", "cats concat dog"},
      {"digits count as word characters",
       {{"v2", "version two"}},
       "v2 v22 2v2 v2.",
       "version two v22 2v2 version two."},
      {"at the very start and end", {{"um", "Ah"}}, "um yes um", "Ah yes Ah"},
      {"a phrase with a space", {{"tal vira", "Talvira"}}, "I use Tal Vira daily", "I use Talvira daily"},
      {"the longest rule wins whatever the order",
       {{"new", "NEW"}, {"new york", "New York"}},
       "new york is new",
       "New York is NEW"},
      {"the first of equal rules wins", {{"a", "first"}, {"A", "second"}}, "a", "first"},
      {"no chains: the output is not scanned again", {{"a", "b"}, {"b", "c"}}, "a b", "b c"},
      {"a replacement that contains its own words", {{"ok", "ok ok"}}, "ok", "ok ok"},
      {"overlapping matches: the first place wins", {{"ab cd", "X"}, {"cd ef", "Y"}}, "ab cd ef", "X ef"},
      {"non-ASCII in the text and the rule",
       {{"straße", "Strasse"}, {"ÉCOLE", "école"}},
       "STRASSE Straße École école",
       "STRASSE Strasse école école"},
      {"letters beyond ASCII are word characters", {{"ber", "X"}}, "über ber", "über X"},
      {"Cyrillic in any case", {{"привет", "Hi"}}, "Привет, мир", "Hi, мир"},
      {"a letter with a combining accent is not split", {{"cafe", "coffee"}}, "cafe\u0301 cafe", "cafe\u0301 coffee"},
      {"an empty to removes the words and one space", {{"um", ""}}, "um so um I think um.", "so I think."},
      {"removing the last word leaves no trailing space", {{"um", ""}}, "right um", "right"},
      {"removing a phrase", {{"you know", ""}}, "it is, you know, fine", "it is,, fine"},
      {"rules with an empty from are skipped", {{"", "x"}}, "a b", "a b"},
      {"bytes that are not UTF-8 are kept",
       {{"a", "b"}},
       "a\xff"
       "a",
       "b\xff"
       "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_replacements(c.text, c.rules), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace talvira

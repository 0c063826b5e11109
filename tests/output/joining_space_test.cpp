// The rule for a dictation that continues the text typed just before it at the same place.
#include "output/joining_space.h"

#include <gtest/gtest.h>

#include <string>

#include "output/typing_run.h"

namespace talvira {
namespace {

TEST(JoiningSpace, TheLanguagesOwnSpacing) {
  struct Case {
    const char* before;
    const char* next;
    bool space;
  };
  const Case cases[] = {
      // Words and sentences run on with a space.
      {"those young man", "Paddy married", true},
      {"It rained.", "Then it stopped.", true},
      {"Wirklich?", "Ja", true},
      {"3", "apples", true},
      {"안녕하세요", "반갑습니다", true},  // Korean is written with spaces
      {"Grüße", "aus Köln", true},
      {"cafe\xcc\x81", "noir", true},  // an accent typed as its own code point
      {"\xf0\x9f\x98\x80", "next", true},
      // A straight quote closes at the end and opens at the start.
      {"he said \"yes\"", "and left", true},
      {"the students'", "books", true},
      {"word", "\"quoted\"", true},
      {"word", "'quoted'", true},
      {"word", "-ish", true},
      {"word", "#tag", true},
      {"word", "¿Qué?", true},
      {"word", "«Bonjour»", true},
      {"word", "“quoted”", true},
      {"the end”", "next", true},
      {"the end)", "next", true},
      // No space before a mark that follows a word.
      {"word", ", and", false},
      {"word", ".", false},
      {"word", "; then", false},
      {"word", ": list", false},
      {"word", "! Yes", false},
      {"word", "? No", false},
      {"word", ") aside", false},
      {"word", "] end", false},
      {"word", "} end", false},
      {"word", "… and so on", false},
      {"word", "” she said", false},
      {"word", "’s", false},
      {"word", "» dit-il", false},
      {"50", "% more", false},
      {"5", "‰", false},
      {"مرحبا", "، صديقي", false},
      {"नमस्ते", "।", false},
      // None after a mark that opens.
      {"(", "aside", false},
      {"[", "note", false},
      {"{", "x", false},
      {"„", "Hallo", false},
      {"“", "Hello", false},
      {"«", "Bonjour", false},
      {"¿", "Qué", false},
      {"¡", "Hola", false},
      // None where white space is there already.
      {"first line\n", "second", false},
      {"first line\r\n", "second", false},
      {"word ", "next", false},
      {"word\t", "next", false},
      {"word\xc2\xa0", "next", false},  // no-break space
      {"word", " next", false},
      {"word", "\nnext", false},
      // None in Chinese and Japanese, on either side.
      {"日本語", "です", false},
      {"カタカナ", "ひらがな", false},
      {"中文", "English", false},
      {"English", "中文", false},
      {"東京。", "Next", false},
      {"word", "、続き", false},
      {"word", "「引用」", false},
      {"ラーメン", "Soup", false},  // the prolonged sound mark
      {"全角！", "next", false},
      {"word", "，", false},
      // Nothing to go by.
      {"", "next", false},
      {"word", "", false},
      {"ab\xff", "next", false},
      {"ab\xe2\x82", "next", false},  // cut off
      {"word",
       "\xff"
       "next",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needs_joining_space(c.before, c.next), c.space) << "\"" << c.before << "\" + \"" << c.next << "\"";
  }
}

TEST(JoiningSpace, TheTailKeepsTheLastCodePointsWhole) {
  EXPECT_EQ(typing_tail("short"), "short");
  EXPECT_EQ(typing_tail("those young man"), "oung man");
  EXPECT_EQ(typing_tail("言葉を話すと文字になります"), "と文字になります");
  EXPECT_EQ(typing_tail(""), "");
  // The tail decides as the whole text would.
  EXPECT_FALSE(needs_joining_space(typing_tail("a long sentence ending in ("), "x"));
}

}  // namespace
}  // namespace talvira

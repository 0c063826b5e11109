#include "dictation/replacements.h"

#include <glib.h>

#include <cstddef>

namespace talvira {
namespace {

// One character of the text: where its bytes are, and its lower-case code point.
struct Character {
  std::size_t offset;
  std::size_t length;
  gunichar lower;
  bool word;  // a letter or a digit, or a mark that belongs to one ("e" + U+0301)
};

// Invalid UTF-8 is taken one byte at a time, as a character that is not part of a word and
// stands for that byte only (above every code point), so the bytes are kept as they were.
std::vector<Character> characters_of(std::string_view text) {
  std::vector<Character> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const char* start = text.data() + at;
    const gssize left = static_cast<gssize>(text.size() - at);
    const gunichar c = g_utf8_get_char_validated(start, left);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back(Character{at, 1, 0x80000000u | static_cast<unsigned char>(*start), false});
      at += 1;
      continue;
    }
    const auto length = static_cast<std::size_t>(g_utf8_next_char(start) - start);
    out.push_back(Character{at, length, g_unichar_tolower(c), g_unichar_isalnum(c) || g_unichar_ismark(c)});
    at += length;
  }
  return out;
}

struct Rule {
  std::vector<gunichar> from;  // lower case
  const std::string* to;
};

std::vector<Rule> prepared(const std::vector<Replacement>& rules) {
  std::vector<Rule> out;
  for (const Replacement& rule : rules) {
    Rule r{{}, &rule.to};
    for (const Character& c : characters_of(rule.from)) r.from.push_back(c.lower);
    if (!r.from.empty()) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules) {
  const std::vector<Rule> ready = prepared(rules);
  if (ready.empty()) return std::string(text);
  const std::vector<Character> chars = characters_of(text);
  const std::size_t n = chars.size();

  std::string out;
  out.reserve(text.size());
  auto copy = [&](std::size_t i) { out.append(text.substr(chars[i].offset, chars[i].length)); };

  for (std::size_t i = 0; i < n;) {
    const Rule* best = nullptr;
    // A match begins where no letter or digit comes just before it.
    if (i == 0 || !chars[i - 1].word) {
      for (const Rule& rule : ready) {
        const std::size_t length = rule.from.size();
        if (length > n - i || (best && length <= best->from.size())) continue;
        bool same = true;
        for (std::size_t k = 0; same && k < length; ++k) same = chars[i + k].lower == rule.from[k];
        if (same && (i + length == n || !chars[i + length].word)) best = &rule;
      }
    }
    if (!best) {
      copy(i);
      ++i;
      continue;
    }
    const std::size_t after = i + best->from.size();
    out += *best->to;
    i = after;
    if (!best->to->empty()) continue;
    // The words are gone; so is one space beside them: the one after when they began the
    // text or followed a space, else the one before when punctuation or the end follows.
    const bool space_before = out.empty() || out.back() == ' ';
    if (space_before && i < n && text[chars[i].offset] == ' ' && chars[i].length == 1) {
      ++i;
    } else if (!out.empty() && out.back() == ' ' && (i == n || !chars[i].word)) {
      out.pop_back();
    }
  }
  return out;
}

}  // namespace talvira

#include "output/joining_space.h"

#include <glib.h>

#include <optional>
#include <string_view>

namespace talvira {
namespace {

// The first code point of `text`; nothing when there is none or it is malformed.
std::optional<gunichar> first_character(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const gunichar ch = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
  if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2) || ch == 0) return std::nullopt;
  return ch;
}

// The last character of `text` that is not a combining mark (an accent typed as its own
// code point, a variation selector), whose base decides; nothing when malformed.
std::optional<gunichar> last_character(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (end != begin) {
    const char* at = g_utf8_find_prev_char(begin, end);
    if (!at) return std::nullopt;
    const gunichar ch = g_utf8_get_char_validated(at, end - at);
    if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2) || ch == 0) return std::nullopt;
    // A sequence followed by stray bytes decodes shorter than what is left.
    if (g_utf8_next_char(at) != end) return std::nullopt;
    if (!g_unichar_ismark(ch)) return ch;
    end = at;
  }
  return std::nullopt;
}

bool is_space(gunichar ch) { return g_unichar_isspace(ch) || ch == 0x200b; }

// Opening brackets and quotes („ ‚ “ ‘ « ‹ ( [ { 「 …) and Spanish ¿ ¡.
bool opens(gunichar ch) {
  const GUnicodeType type = g_unichar_type(ch);
  return type == G_UNICODE_OPEN_PUNCTUATION || type == G_UNICODE_INITIAL_PUNCTUATION || ch == 0xbf || ch == 0xa1;
}

// Closing brackets and quotes, and the marks that follow a word directly.
bool closes(gunichar ch) {
  const GUnicodeType type = g_unichar_type(ch);
  if (type == G_UNICODE_CLOSE_PUNCTUATION || type == G_UNICODE_FINAL_PUNCTUATION) return true;
  // With the Arabic comma, semicolon and question mark and the Devanagari dandas.
  static constexpr std::u32string_view kFollowers = U",.;:!?%…‥‼⁇⁈⁉‰‱،؛؟।॥";
  return kFollowers.find(static_cast<char32_t>(ch)) != std::u32string_view::npos;
}

// Chinese and Japanese: their scripts, and the marks and full-width forms written with
// them (。、「」・ー，！ …), which GLib counts as common to every script.
bool written_without_spaces(gunichar ch) {
  switch (g_unichar_get_script(ch)) {
    case G_UNICODE_SCRIPT_HAN:
    case G_UNICODE_SCRIPT_HIRAGANA:
    case G_UNICODE_SCRIPT_KATAKANA:
    case G_UNICODE_SCRIPT_BOPOMOFO:
      return true;
    default:
      break;
  }
  return (ch >= 0x3000 && ch <= 0x30ff)      // CJK symbols and punctuation, kana
         || (ch >= 0x31c0 && ch <= 0x31ff)   // CJK strokes, small katakana
         || (ch >= 0xfe30 && ch <= 0xfe4f)   // CJK compatibility forms
         || (ch >= 0xff00 && ch <= 0xffef);  // half-width and full-width forms
}

}  // namespace

bool needs_joining_space(std::string_view before, std::string_view next) {
  const std::optional<gunichar> last = last_character(before);
  const std::optional<gunichar> first = first_character(next);
  if (!last || !first) return false;
  if (is_space(*last) || is_space(*first)) return false;
  if (opens(*last) || closes(*first)) return false;
  if (written_without_spaces(*last) || written_without_spaces(*first)) return false;
  return true;
}

}  // namespace talvira

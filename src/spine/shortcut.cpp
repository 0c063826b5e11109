/*
 * Turns shortcut text into a set of modifier bits and one canonical key name. parse_shortcut cuts
 * the text at each plus sign, then trims and upper-cases the pieces; the last one goes to key_of
 * and those before it to modifier_of. Both helpers compare against upper-case names, so they rely
 * on that preparation. One bad piece refuses the whole text.
 */
#include "spine/shortcut.h"

#include <array>
#include <cctype>
#include <vector>

namespace talvira {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> modifier_of(const std::string& token) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 13> kNames{{
      {"CONTROL", kControl},
      {"CTRL", kControl},
      {"CMDORCTRL", kControl},
      {"CMDORCONTROL", kControl},
      {"COMMANDORCTRL", kControl},
      {"COMMANDORCONTROL", kControl},
      {"ALT", kAlt},
      {"OPTION", kAlt},
      {"SHIFT", kShift},
      {"COMMAND", kSuper},
      {"CMD", kSuper},
      {"SUPER", kSuper},
      {"META", kSuper},
  }};
  for (const auto& [name, bit] : kNames)
    if (token == name) return bit;
  return std::nullopt;
}

// Key code names, upper-cased for comparison, with their canonical spelling.
std::optional<std::string> key_of(const std::string& token) {
  if (token.size() == 1 &&
      (std::isalpha(static_cast<unsigned char>(token[0])) || std::isdigit(static_cast<unsigned char>(token[0]))))
    return token;
  if (token.size() == 4 && token.starts_with("KEY") && std::isalpha(static_cast<unsigned char>(token[3])))
    return token.substr(3);
  if (token.size() == 6 && token.starts_with("DIGIT") && std::isdigit(static_cast<unsigned char>(token[5])))
    return token.substr(5);
  // The name is rebuilt from the number, so F05 comes back as F5, while F0 and F25 are refused. No
  // entry of kNamed could match a two or three character name starting with F, so giving up here
  // loses nothing.
  if (token.size() >= 2 && token.size() <= 3 && token[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < token.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(token[i]))) return std::nullopt;
      n = n * 10 + (token[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 19> kNamed{
      "Space",  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Enter", "Tab",   "Escape", "Backspace", "Delete",
      "Insert", "Home",    "End",       "PageUp",    "PageDown",   "Minus", "Equal", "Comma",  "Period"};
  for (std::string_view name : kNamed)
    if (token == upper(name)) return std::string(name);
  return std::nullopt;
}

}  // namespace

std::optional<Shortcut> parse_shortcut(std::string_view text) {
  if (text.size() > kMaxShortcutBytes) return std::nullopt;
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // The piece after the last plus sign is taken too, so a text ending in one leaves an empty last
  // piece, and an empty text gives a single empty piece; both are refused below.
  for (;;) {
    std::size_t plus = text.find('+', start);
    tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].empty()) return std::nullopt;
    std::string token = upper(tokens[i]);
    // For Control+Alt+Space the first two pieces set bits 1 and 2, giving modifiers 3, and Space
    // becomes the key. A lone A parses with no modifiers, but a lone Control does not, because
    // key_of does not know it.
    if (i + 1 < tokens.size()) {
      auto bit = modifier_of(token);
      if (!bit) return std::nullopt;
      out.modifiers |= *bit;
    } else {
      auto key = key_of(token);
      if (!key) return std::nullopt;
      out.key = std::move(*key);
    }
  }
  return out;
}

}  // namespace talvira

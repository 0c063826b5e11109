#pragma once
// The shortcut string: modifiers and one key joined by "+", e.g. "Control+Alt+Space".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvira {

enum Modifier : std::uint8_t {
  kControl = 1 << 0,
  kAlt = 1 << 1,
  kShift = 1 << 2,
  kSuper = 1 << 3,
};

struct Shortcut {
  std::uint8_t modifiers = 0;
  // The key's canonical code name: "Space", "A", "7", "F12", "ArrowUp", "Enter", …
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

// The longest shortcut string accepted, in bytes.
inline constexpr std::size_t kMaxShortcutBytes = 100;

// Names are compared without regard to case and whitespace around tokens is ignored.
// An empty token, a token after the key, no key, or an unknown key name does not parse.
std::optional<Shortcut> parse_shortcut(std::string_view text);

}  // namespace talvira

// Shortcut strings as they come from preferences.json and the settings page: whatever
// parses names one known key and known modifiers, reads the same in any letter case, and
// its canonical spelling parses back to the same shortcut.
#include <cctype>

#include "fuzz_target.h"
#include "spine/shortcut.h"

namespace {

using namespace talvira;

std::string canonical(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & kControl) out += "Control+";
  if (shortcut.modifiers & kAlt) out += "Alt+";
  if (shortcut.modifiers & kShift) out += "Shift+";
  if (shortcut.modifiers & kSuper) out += "Super+";
  return out + shortcut.key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = parse_shortcut(text);

  std::string flipped(text);
  for (char& c : flipped)
    c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c))
                                                    : static_cast<char>(std::tolower(c));
  FUZZ_CHECK(parse_shortcut(flipped) == parsed);
  if (!parsed) return 0;

  FUZZ_CHECK(text.size() <= kMaxShortcutBytes);
  FUZZ_CHECK((parsed->modifiers & ~(kControl | kAlt | kShift | kSuper)) == 0);
  FUZZ_CHECK(!parsed->key.empty() && parsed->key.find('+') == std::string::npos);
  FUZZ_CHECK(parse_shortcut(canonical(*parsed)) == parsed);
  return 0;
}

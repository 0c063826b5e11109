#pragma once
// The keyboard simulator that types a transcript into the window with the keyboard focus.
// One simulator per typing run, opened on the typing thread and closed before the run ends.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace talvira {

// Control characters other than line breaks and tabs would act on the target (erase,
// close, cancel) instead of inserting text, so no keyboard types them.
inline bool is_typeable(char32_t ch) {
  if (ch == U'\n' || ch == U'\r' || ch == U'\t') return true;
  if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0)) return false;
  if (ch >= 0xd800 && ch <= 0xdfff) return false;
  return ch <= 0x10ffff;
}

// The next code point of UTF-8 `text` from `at`, advancing `at`; nothing for a malformed
// sequence or a NUL (which no keyboard types either).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at);

class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // Keys the user still holds (the modifiers of the dictation shortcut, typically) would
  // turn typed characters into shortcuts in the target. Waits until no key is held, at most
  // about a second, then releases the modifiers that are still down.
  virtual void release_held_keys() = 0;

  // Presses and releases the key that produces `ch`. False when the character cannot be
  // typed; the caller stops there.
  virtual bool click(char32_t ch) = 0;
};

// The X11 simulator on the display named by DISPLAY, spacing its key events so that one
// click takes 12 ms. Nothing when it cannot be opened.
std::unique_ptr<Keyboard> open_x11_keyboard();

}  // namespace talvira

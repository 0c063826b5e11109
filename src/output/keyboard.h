#pragma once
// The keyboard simulator that types a transcript into the window with the keyboard focus.
// One simulator per typing run, opened on the typing thread and closed before the run ends.
#include <memory>

namespace talvira {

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

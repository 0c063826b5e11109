#pragma once
// The dictation shortcut when the desktop runs our press command for it (GNOME without the
// GlobalShortcuts portal): presses only, auto-repeats while held. In "toggle" mode a press
// starts or stops and the repeats of the same hold are ignored; in "hold" mode the first
// press starts, the repeats mean "still held", and the recording stops once they stop.
// With key repeat off a hold cannot be seen, so in "hold" mode presses start and stop.
//
// Lives on the main thread, from start-up until the event loop ends; a check of a hold's
// end waits on the runtime and comes back to the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "shortcuts/press_tracker.h"
#include "spine/app.h"

namespace talvira {

// GNOME's keyboard auto-repeat (org.gnome.desktop.peripherals.keyboard "repeat", "delay",
// "repeat-interval"); GNOME's defaults when that schema is not installed.
KeyRepeat gnome_key_repeat();

class ShortcutPresses {
 public:
  using ReadKeyRepeat = std::function<KeyRepeat()>;
  explicit ShortcutPresses(App& app, ReadKeyRepeat read_key_repeat = gnome_key_repeat);
  ~ShortcutPresses();
  ShortcutPresses(const ShortcutPresses&) = delete;
  ShortcutPresses& operator=(const ShortcutPresses&) = delete;

  // One press from the desktop's key binding, made at `pressed_at` (CLOCK_BOOTTIME,
  // microseconds: when the desktop ran the command) or, without it, now. Main thread.
  void press(std::optional<std::int64_t> pressed_at = std::nullopt);

 private:
  struct State;
  void watch(std::chrono::steady_clock::time_point until, unsigned hold);
  static void check(const std::shared_ptr<State>& state, unsigned hold);

  std::shared_ptr<State> state_;
};

}  // namespace talvira

#pragma once
// Presses of a key binding that the desktop runs a command for (GNOME's custom shortcuts):
// the app is told of presses only, never of releases, and while the keys stay down the
// desktop repeats the press at the keyboard's auto-repeat rate. This tells the first press
// of a hold from its repeats, and when the hold has ended: when the next repeat is overdue.
#include <chrono>
#include <optional>

namespace talvira {

// The keyboard's auto-repeat as the desktop applies it.
struct KeyRepeat {
  bool enabled = true;
  std::chrono::milliseconds delay{500};     // before the first repeat
  std::chrono::milliseconds interval{30};   // between repeats
  bool operator==(const KeyRepeat&) const = default;
};

// How late a repeat may be and still count as "still held": the desktop starts a process
// for every repeat, and starting it takes a few tens of milliseconds; on a busy two-core
// machine repeats were seen arriving up to 400 ms apart while the keys stayed down.
inline constexpr std::chrono::milliseconds kRepeatMargin{500};

class PressTracker {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Press { First, Repeat };

  // A press made at `at` (when the desktop ran the command; it may reach the app late and
  // after a later one). A press made before the end of a hold already over belongs to that
  // hold. With key repeat off every press is a first one.
  Press press(Clock::time_point at, const KeyRepeat& repeat);
  // When the running hold ends unless another repeat arrives first; none between holds.
  std::optional<Clock::time_point> hold_ends() const { return held_ ? std::optional(ends_) : std::nullopt; }
  // The hold is over: the next press made after its end is the first of a new one.
  void end_hold() {
    held_ = false;
    ended_ = ends_;
  }
  // Counts holds, so a check scheduled for one hold can tell that another has begun.
  unsigned hold_number() const { return holds_; }

 private:
  bool held_ = false;
  Clock::time_point ends_{};
  std::optional<Clock::time_point> ended_;  // the end of the last hold that is over
  unsigned holds_ = 0;
};

}  // namespace talvira

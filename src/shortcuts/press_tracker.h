#pragma once
// Presses of a key binding that the desktop runs a command for (GNOME's custom shortcuts):
// the app is told of presses only, never of releases, and while the keys stay down the
// desktop repeats the press at the keyboard's auto-repeat rate. This tells the first press
// of a hold from its repeats by their rhythm (the first repeat one delay after the press,
// the next ones one interval apart), and when the hold has ended: when the next repeat is
// overdue.
#include <chrono>
#include <optional>

namespace talvira {

// The keyboard's auto-repeat as the desktop applies it.
struct KeyRepeat {
  bool enabled = true;
  std::chrono::milliseconds delay{500};    // before the first repeat
  std::chrono::milliseconds interval{30};  // between repeats
  bool operator==(const KeyRepeat&) const = default;
};

// How late a repeat may be made and still count as "still held": the desktop starts a
// process for every repeat, and falls behind when the machine is busy. On a two-core
// machine recording while speech played, one hold's repeats (30 ms apart at the keyboard)
// were started up to 300 ms apart.
inline constexpr std::chrono::milliseconds kRepeatMargin{500};
// How much sooner than the keyboard's delay a first repeat may be made: the hold's press
// itself may have been started late. Sooner than that, a press is a new one (a quick
// second tap). Measured: first repeats 500 to 520 ms after their press at a 500 ms delay.
inline constexpr std::chrono::milliseconds kFirstRepeatEarly{200};

class PressTracker {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Press { First, Repeat };

  // A press made at `at` (when the desktop ran the command; it may reach the app late and
  // after a later one). It is a repeat of the running hold when it keeps the hold's rhythm:
  // about one delay after the first press, or at most one interval and the margin after the
  // hold's latest press; otherwise it is the first press of a new hold. A press made before
  // the end of a hold already over belongs to that hold. With key repeat off every press is
  // a first one.
  Press press(Clock::time_point at, const KeyRepeat& repeat);
  // When the running hold ends unless another repeat is made first; none between holds.
  std::optional<Clock::time_point> hold_ends() const;
  // The hold is over: the next press made after its end is the first of a new one.
  void end_hold();
  // Counts holds, so a check scheduled for one hold can tell that another has begun.
  unsigned hold_number() const { return holds_; }

 private:
  bool held_ = false;
  KeyRepeat repeat_;                        // as read at the hold's first press
  Clock::time_point first_{};               // the hold's first press
  Clock::time_point latest_{};              // the hold's latest press
  bool repeated_ = false;                   // a repeat came: the next ones are an interval apart
  std::optional<Clock::time_point> ended_;  // the end of the last hold that is over
  unsigned holds_ = 0;
};

}  // namespace talvira

#include "shortcuts/press_tracker.h"

namespace talvira {

PressTracker::Press PressTracker::press(Clock::time_point at, const KeyRepeat& repeat) {
  if (!repeat.enabled) {
    held_ = false;
    ++holds_;
    return Press::First;
  }
  // A repeat of a hold already over, reaching a busy app late.
  if (!held_ && ended_ && at <= *ended_) return Press::Repeat;
  if (held_) {
    // Made before the hold's latest press: one of a burst the desktop ran late.
    if (at <= latest_) return Press::Repeat;
    const bool in_rhythm =
        repeated_ ? at - latest_ <= repeat_.interval + kRepeatMargin
                  : at - first_ >= repeat_.delay - kFirstRepeatEarly && at - first_ <= repeat_.delay + kRepeatMargin;
    if (in_rhythm) {
      repeated_ = true;
      latest_ = at;
      return Press::Repeat;
    }
    // Out of the rhythm: sooner than a first repeat could come, or after the hold ended.
  }
  held_ = true;
  repeat_ = repeat;
  first_ = latest_ = at;
  repeated_ = false;
  ++holds_;
  return Press::First;
}

std::optional<PressTracker::Clock::time_point> PressTracker::hold_ends() const {
  if (!held_) return std::nullopt;
  return repeated_ ? latest_ + repeat_.interval + kRepeatMargin : first_ + repeat_.delay + kRepeatMargin;
}

void PressTracker::end_hold() {
  ended_ = hold_ends();
  held_ = false;
}

}  // namespace talvira

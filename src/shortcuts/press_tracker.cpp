#include "shortcuts/press_tracker.h"

#include <algorithm>

namespace talvira {

PressTracker::Press PressTracker::press(Clock::time_point at, const KeyRepeat& repeat) {
  if (!repeat.enabled) {
    held_ = false;
    ++holds_;
    return Press::First;
  }
  // A repeat of a hold already over, reaching a busy app late.
  if (!held_ && ended_ && at <= *ended_) return Press::Repeat;
  if (held_ && at <= ends_) {
    ends_ = std::max(ends_, at + repeat.interval + kRepeatMargin);
    return Press::Repeat;
  }
  held_ = true;
  ++holds_;
  // The first repeat comes only after the keyboard's delay.
  ends_ = at + repeat.delay + kRepeatMargin;
  return Press::First;
}

}  // namespace talvira

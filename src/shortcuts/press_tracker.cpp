#include "shortcuts/press_tracker.h"

namespace talvira {

PressTracker::Press PressTracker::press(Clock::time_point now, const KeyRepeat& repeat) {
  if (!repeat.enabled) {
    held_ = false;
    ++holds_;
    return Press::First;
  }
  if (held_ && now <= ends_) {
    ends_ = now + repeat.interval + kRepeatMargin;
    return Press::Repeat;
  }
  held_ = true;
  ++holds_;
  // The first repeat comes only after the keyboard's delay.
  ends_ = now + repeat.delay + kRepeatMargin;
  return Press::First;
}

}  // namespace talvira

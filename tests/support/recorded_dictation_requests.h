#pragma once
// Replaces what shortcut presses ask of the dictation controller with counters, for as long
// as the object lives.
#include <atomic>

#include "shortcuts/shortcut_state.h"

namespace talvira::testing {

struct RecordedDictationRequests {
  static inline std::atomic<int> starts{0}, stops{0};
  static inline std::atomic<bool> active{false};

  RecordedDictationRequests() {
    starts = 0;
    stops = 0;
    active = false;
    set_dictation_requests({[](App&) -> Status {
                              ++starts;
                              active = true;
                              return {};
                            },
                            [](App&) {
                              ++stops;
                              active = false;
                            },
                            [](App&) { return active.load(); }});
  }
  ~RecordedDictationRequests() { set_dictation_requests({}); }
};

}  // namespace talvira::testing

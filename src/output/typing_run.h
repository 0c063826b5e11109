#pragma once
// What the app last typed and where, so that a dictation typed right after it into the
// same place reads on from it (joining_space.h). Every delivery ends the run it might have
// continued; a typing that went out in full starts the next one.
//
// One record per App, kept with its runtime (an Asio service of the runtime's context): it
// lives from the first typing until the runtime is destroyed, and a later App starts
// without one. Any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "spine/app.h"

namespace talvira {

struct LastTyping {
  // The X11 window typed into; absent on Wayland, where no application sees the window.
  std::optional<std::uint32_t> window;
  // The last few characters typed (UTF-8), enough for the joining rule.
  std::string tail;
  std::chrono::steady_clock::time_point ended_at;
};

// The end of `typed` kept as a tail: its last few code points (`typed` is well-formed).
std::string typing_tail(std::string_view typed);

// Takes the record away: the run ends here unless `remember_typing` starts another.
std::optional<LastTyping> take_last_typing(App& app);
void remember_typing(App& app, LastTyping typing);

}  // namespace talvira

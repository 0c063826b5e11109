#pragma once
// Media players paused while the user dictates: every MPRIS player on the session bus
// (org.mpris.MediaPlayer2.*) that is playing when a recording starts is paused, and exactly
// those are resumed when the dictation ends, unless the user changed them meanwhile.
#include <functional>

#include "spine/app.h"

namespace talvira {

// Starts pausing the playing players and returns at once, without waiting for any player.
// The action returned resumes what this call paused; it too returns at once, and may run on
// any thread. Either is safe to call when there is no session bus.
std::function<void()> pause_playing_media(App& app);

}  // namespace talvira

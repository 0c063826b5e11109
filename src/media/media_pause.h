#pragma once
// Media players paused while the user dictates: every MPRIS player on the session bus
// (org.mpris.MediaPlayer2.*) that is playing when a recording starts is paused, and exactly
// those are resumed when the dictation ends, unless the user changed them meanwhile.
//
// The players are asked on the process's "media" thread (a GLib main context of its own
// with a private session-bus connection), never on the caller's: each player has 200 ms to
// answer each question, and one that does not is left alone. A player counts as the user's
// from the moment it announces (PropertiesChanged) any other status after our pause, so one
// the user played and paused again, or stopped, stays as the user left it. A player that
// quits meanwhile is simply forgotten.
#include <functional>

#include "spine/app.h"

namespace talvira {

// Starts pausing the playing players and returns at once, without waiting for any player.
// The action returned resumes what this call paused; it too returns at once, and may run on
// any thread. A resume asked for while the pause is still under way waits for it, and
// the last copy of the action going without having been called resumes too, so no player
// stays paused for good. Quitting waits (within its limit) until the resume has been sent.
// Either is safe to call when there is no session bus.
std::function<void()> pause_playing_media(App& app);

}  // namespace talvira

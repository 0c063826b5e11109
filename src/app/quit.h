#pragma once
// The end of the process's background work, after the event loop has ended and before
// anything the work uses is destroyed.
#include "spine/app.h"

namespace talvira {

// Cancels the running dictation and gives it a moment to close its microphone and its
// connection, ends every Secret Service call (one may wait for an unlock prompt), stops
// the runtime and its blocking pool, the HTTP thread, and waits for the capture and chime
// threads. Every phase has its own limit, so quitting takes a bounded time. False when a
// thread could not be stopped in time: the caller must then end the process with _exit
// instead of running exit-time clean-up under it. Main thread.
bool end_background_work(App& app);

}  // namespace talvira

#pragma once
#include <functional>

#include "spine/app.h"

namespace talvira {

// The start-up sequence, on the main thread, after the shell has created both windows.
// A failure is the sentence that follows "Talvira could not start".
// `sign_in_restored` runs on the main thread once the stored sign-in has been read, so a
// dictation asked for at launch starts signed in.
Status run_setup(App& app, std::function<void()> sign_in_restored = {});

bool started_for_login(const AppConfig& config);

}  // namespace talvira

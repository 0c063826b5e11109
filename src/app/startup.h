#pragma once
#include "spine/app.h"

namespace talvira {

// The start-up sequence, on the main thread, after the shell has created both windows.
// A failure is the sentence that follows "Talvira could not start".
Status run_setup(App& app);

bool started_for_login(const AppConfig& config);

}  // namespace talvira

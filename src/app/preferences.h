#pragma once
// The save_settings command; the file itself is spine/preferences_file.h.
#include "spine/app.h"
#include "spine/preferences_file.h"

namespace talvira {

// The save_settings command: stores, re-registers the shortcut, switches login startup and
// writes the file, or undoes every step it took and answers the failed step's sentence.
Result<Settings> apply_settings(App& app, Settings settings);

}  // namespace talvira

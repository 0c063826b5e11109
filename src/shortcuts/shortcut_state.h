#pragma once
// Registering the global shortcut and turning its presses into dictation requests.
#include "app/app.h"

namespace talvira {

Status apply_shortcut(App& app);
void set_shortcut_state(App& app, bool available, const std::string& description);
void handle_shortcut(App& app, bool pressed);
void set_shortcut_capture(App& app, bool active);
Status request_shortcut_permission(App& app);

}  // namespace talvira

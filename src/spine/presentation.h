#pragma once
// What modules ask of the windows, the tray and the permission state. The window and the
// permission modules sit above most of their callers, so each call goes through the App's
// Presentation (spine/app.h), which the program fills in as it starts; before that, or
// where a part was left out, a call does nothing (publish_permissions answers null).
#include "spine/app.h"

namespace talvira {

// Brings the main window to the front (shown, unminimised, focused).
void show_main_window(App& app);
// The one way a new dictation state reaches the pages, the tray and the overlay. May be
// called from any thread; window and tray work is handed to the main thread.
void publish_dictation_state(App& app, const json& state);
// Builds the device-setup permission object, reports "permission_checked" for the values
// that changed since the last publish, sends "permission-state" and returns the object
// (carried out by the permissions module; the devices it reads call it when they change).
json publish_permissions(App& app);

}  // namespace talvira

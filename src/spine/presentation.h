#pragma once
// What modules ask of the windows and the tray. The window module (src/app/windows.cpp)
// carries these out; modules below it only see this declaration.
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

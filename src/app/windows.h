#pragma once
// The main window, the overlay and the tray, as the rest of the program drives them.
#include <cstdint>

#include "app/app.h"

namespace talvira {

void show_main_window(App& app);
Status open_settings_window(App& app);
Status build_tray(App& app);
void handle_tray_item(App& app, std::string_view item);

// The one way a new dictation state reaches the pages, the tray and the overlay.
void publish_dictation_state(App& app, const json& state);

// The quit sequence: cancel a running dictation, then end with status 0.
void quit_app(App& app);

}  // namespace talvira

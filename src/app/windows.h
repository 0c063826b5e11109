#pragma once
// The main window, the overlay and the tray, as the rest of the program drives them.
#include <cstdint>
#include <string>

#include "spine/app.h"
#include "spine/presentation.h"

namespace talvira {

// Fills in the App's presentation (spine/presentation.h): the main window and the dictation
// state from here, the permission state from the permissions module. Once, right after the
// App is made and before anything runs on it.
void install_presentation(App& app);
// What show_main_window and publish_dictation_state do.
void bring_main_window_forward(App& app);
void publish_dictation_state_to_windows(App& app, const json& state);

Status open_settings_window(App& app);
// A request from another program was refused (a result waiting to be copied, say): the
// main window comes forward and shows `sentence` where a refused button shows its own.
void show_refusal(App& app, const std::string& sentence);
Status build_tray(App& app);
void handle_tray_item(App& app, std::string_view item);

// The tray icon's tooltip for a dictation phase.
const char* tray_tooltip(std::string_view phase);

// The overlay's size (logical pixels) and, when a monitor is known, its position in
// physical pixels: centered at the bottom of `monitor`, 32 logical pixels above its edge.
struct OverlayGeometry {
  std::uint32_t width = 0, height = 0;
  std::optional<Point> position;
};
OverlayGeometry overlay_geometry(bool waiting_for_manual_copy, const std::optional<Monitor>& monitor);

// Sizes, places and shows the overlay for `state`. Main thread.
void place_overlay(App& app, const json& state, std::string_view phase);

// Hides the overlay 3 s from now unless a newer state than `generation` was published.
void schedule_overlay_hide(App& app, std::uint64_t generation);

// Whether the windows' pages may be released while no window is shown: no dictation runs
// (its overlay may show at any moment) and no result waits for a manual copy.
bool pages_may_be_released(App& app);

// The quit sequence: cancel a running dictation, then end with status 0.
void quit_app(App& app);

}  // namespace talvira

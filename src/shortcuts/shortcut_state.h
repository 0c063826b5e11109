#pragma once
// Registering the global shortcut and turning its presses into dictation requests.
#include <cstdint>

#include "spine/app.h"

namespace talvira {

// Registers the shortcut from the current settings: the X11 grab, or on Wayland the start
// of a portal session (whose outcome arrives later through the shortcut state). Runs on the
// caller's thread.
Status apply_shortcut(App& app);
// Stores the shortcut state object, then sends "shortcut-state" with it.
void set_shortcut_state(App& app, bool available, const std::string& description);
// The same for the work of one shortcut generation (a portal session): stores and sends
// only while `generation` is still the current one, checked under the state's lock. False
// when a newer generation has taken over.
bool set_shortcut_state_for(App& app, std::uint64_t generation, bool available, const std::string& description);
// A press (true) or release (false) of the registered combination, from any thread.
void handle_shortcut(App& app, bool pressed);
void set_shortcut_capture(App& app, bool active);
Status request_shortcut_permission(App& app);
// The setup card's "Add the shortcut to GNOME Settings": writes our GNOME custom shortcut
// (press command and the settings' combination), then the shortcut state says GNOME runs it.
Status add_gnome_shortcut(App& app);
// The setup card's "Remove from GNOME Settings": our entry goes (the list keeps the
// others), the preference to use it is forgotten, and the card offers adding it again.
Status remove_gnome_shortcut(App& app);
// On Wayland, GNOME runs the shortcut through our entry in its custom shortcuts.
bool uses_gnome_shortcut();

// What a press asks of the dictation controller. Tests put their own in place to count
// starts and stops; `{}` restores the controller's.
struct DictationRequests {
  Status (*start)(App&) = nullptr;
  void (*stop)(App&) = nullptr;
  bool (*active)(App&) = nullptr;
};
void set_dictation_requests(DictationRequests requests);
// What a press asks of the controller now: the installed requests, else the controller's.
DictationRequests dictation_requests();

}  // namespace talvira

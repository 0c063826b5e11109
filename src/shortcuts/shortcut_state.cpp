#include "shortcuts/shortcut_state.h"

#include "output/delivery.h"

namespace talvira {

Status apply_shortcut(App& app) {
  app.state().shortcut_down = false;
  app.state().shortcut_generation.fetch_add(1);
  // Key grabbing is not wired up yet; the state says so instead of claiming a shortcut.
  set_shortcut_state(app, false, "Global shortcuts are not available in this build yet.");
  return {};
}

void set_shortcut_state(App& app, bool available, const std::string& description) {
  json state{{"available", available}, {"description", description}, {"wayland", is_wayland_session()}};
  app.state().shortcut.set(state);
  app.emit("shortcut-state", state);
}

void handle_shortcut(App&, bool) {}

void set_shortcut_capture(App& app, bool active) { app.state().shortcut_capture = active; }

Status request_shortcut_permission(App& app) { return apply_shortcut(app); }

}  // namespace talvira

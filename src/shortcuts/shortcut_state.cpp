#include "shortcuts/shortcut_state.h"

#include <mutex>

#include "dictation/controller.h"
#include "output/delivery.h"
#include "shortcuts/desktop_shortcuts.h"
#include "shortcuts/global_shortcuts.h"
#include "shortcuts/gnome_keybinding.h"
#include "shortcuts/portal.h"
#include "spine/preferences_file.h"
#include "spine/shortcut.h"

namespace talvira {
namespace {

constexpr const char* kInUse = "This shortcut is already in use or unavailable. Choose a different combination.";
constexpr const char* kNotGnome = "GNOME Settings cannot run shortcuts on this desktop.";

json state_object(bool available, const std::string& description) {
  const bool wayland = is_wayland_session();
  json state{{"available", available}, {"description", description}, {"wayland", wayland}};
  if (wayland) {
    const json facts = wayland_shortcut_facts();
    for (const auto& [key, value] : facts.items()) state[key] = value;
  }
  return state;
}

// GNOME runs our entry: the description says so, and names another custom shortcut
// bound to the same keys, which GNOME would run instead of ours.
std::string gnome_description(const std::string& shortcut, const std::string& accelerator) {
  std::string description = shortcut + " (GNOME runs this shortcut)";
  if (auto other = conflicting_gnome_keybinding(accelerator))
    description += ". Your GNOME shortcut “" + *other + "” uses the same keys: change one of them.";
  return description;
}

// Rewrites our GNOME entry for `shortcut`: the command of this installation and the
// binding of the current settings.
Status apply_gnome_shortcut(App& app, const std::string& shortcut, std::uint64_t generation) {
  auto accelerator = gnome_accelerator(shortcut);
  if (!accelerator) return fail(kInUse);
  if (auto written = write_gnome_keybinding(press_command(), *accelerator); !written) return written;
  set_shortcut_state_for(app, generation, true, gnome_description(shortcut, *accelerator));
  return {};
}

// The GNOME route is taken once the user added our entry, on a GNOME session.
bool gnome_route() { return is_gnome_session() && gnome_keybinding_present(); }

std::mutex requests_mutex;
DictationRequests installed_requests;

DictationRequests current_requests() {
  std::lock_guard lock(requests_mutex);
  DictationRequests r = installed_requests;
  if (!r.start) r.start = start_dictation;
  if (!r.stop) r.stop = stop_dictation;
  if (!r.active) r.active = is_dictation_active;
  return r;
}

}  // namespace

DictationRequests dictation_requests() { return current_requests(); }

void set_dictation_requests(DictationRequests r) {
  std::lock_guard lock(requests_mutex);
  installed_requests = r;
}

Status apply_shortcut(App& app) {
  AppState& s = app.state();
  s.shortcut_down = false;
  const std::string shortcut = s.settings.with([](const Settings& settings) { return settings.shortcut; });
  // Raised under the state's lock, so a session of an older generation that checks its
  // generation under the same lock can never write after this point.
  const std::uint64_t generation = s.shortcut.with([&](json&) { return s.shortcut_generation.fetch_add(1) + 1; });

  if (is_wayland_session() && gnome_route()) return apply_gnome_shortcut(app, shortcut, generation);
  if (is_wayland_session()) {
    set_shortcut_state_for(app, generation, false, "Waiting for system shortcut approval…");
    start_portal_session(app, shortcut, generation);
    return {};
  }

  auto facility = global_shortcuts();
  if (facility && !facility->unregister_all()) return fail("Could not release the previous shortcut.");
  auto parsed = parse_shortcut(shortcut);
  if (!facility || !parsed) return fail(kInUse);
  // Presses reach the controller on the main thread, in order, as the record button's do.
  auto registered = facility->register_shortcut(
      *parsed, [&app](bool pressed) { app.post_to_main([&app, pressed] { handle_shortcut(app, pressed); }); });
  if (!registered) return fail(kInUse);
  set_shortcut_state(app, true, shortcut);
  return {};
}

void set_shortcut_state(App& app, bool available, const std::string& description) {
  json state = state_object(available, description);
  app.state().shortcut.set(state);
  app.emit("shortcut-state", state);
}

bool set_shortcut_state_for(App& app, std::uint64_t generation, bool available, const std::string& description) {
  json state = state_object(available, description);
  AppState& s = app.state();
  // The event is posted under the lock too, so the pages see the states in the order stored.
  return s.shortcut.with([&](json& current) {
    if (s.shortcut_generation.load() != generation) return false;
    current = state;
    app.emit("shortcut-state", state);
    return true;
  });
}

void handle_shortcut(App& app, bool pressed) {
  AppState& s = app.state();
  // A repeated press while held and a release while not held change nothing.
  if (s.shortcut_down.exchange(pressed) == pressed) return;
  // The main window is recording a new combination. The held flag is already updated, so
  // the matching release passes the check above (and stops nothing that was not started).
  if (pressed && s.shortcut_capture.load()) return;
  const std::string mode = s.settings.with([](const Settings& settings) { return settings.mode; });
  const DictationRequests r = current_requests();
  // A refused start (a result waiting to be copied, say) shows nothing from the shortcut.
  if (mode == "hold") {
    if (pressed) (void)r.start(app);
    else r.stop(app);
    return;
  }
  if (!pressed) return;
  if (r.active(app)) r.stop(app);
  else (void)r.start(app);
}

void set_shortcut_capture(App& app, bool active) { app.state().shortcut_capture = active; }

Status request_shortcut_permission(App& app) { return apply_shortcut(app); }

bool uses_gnome_shortcut() { return is_wayland_session() && gnome_route(); }

namespace {

// Stores whether the Wayland shortcut is set up (a start then sets it up again). The file is
// written under the settings lock, as every settings write is; a failed write leaves the
// settings in memory as they were.
void remember_wayland_shortcut(App& app, bool enabled) {
  std::optional<Settings> saved;
  app.state().settings.with([&](Settings& current) {
    if (current.wayland_shortcut_enabled == enabled) return;
    Settings copy = current;
    copy.wayland_shortcut_enabled = enabled;
    auto path = settings_path(app.config());
    if (path && write_settings(copy, *path)) {
      current = copy;
      saved = std::move(copy);
    }
  });
  if (saved) emit_settings_state(app, *saved);
}

}  // namespace

Status add_gnome_shortcut(App& app) {
  if (!is_wayland_session() || !is_gnome_session() || !gnome_keybindings_available()) return fail(kNotGnome);
  AppState& s = app.state();
  // Written first: apply_shortcut takes the GNOME route once our entry is listed.
  const std::string shortcut = s.settings.with([](const Settings& settings) { return settings.shortcut; });
  auto accelerator = gnome_accelerator(shortcut);
  if (!accelerator) return fail(kInUse);
  if (auto written = write_gnome_keybinding(press_command(), *accelerator); !written) return written;
  set_wayland_shortcuts(WaylandShortcuts::Gnome);

  // Remembered like an approved portal shortcut, so saving a new shortcut rewrites the
  // entry.
  remember_wayland_shortcut(app, true);
  // A failed preferences write still leaves the entry working: it is found again at start.
  return apply_shortcut(app);
}

Status remove_gnome_shortcut(App& app) {
  if (!is_gnome_session() || !gnome_keybindings_available()) return fail(kNotGnome);
  if (auto removed = remove_gnome_keybinding(); !removed) return removed;
  remember_wayland_shortcut(app, false);
  // Without our entry the shortcut is set up as at a start (the portal, where there is one),
  // and the card learns anew what the desktop offers.
  Status applied = apply_shortcut(app);
  check_wayland_shortcuts(app);
  return applied;
}

}  // namespace talvira

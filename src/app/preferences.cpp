#include "app/preferences.h"

#include "auth/account.h"
#include "auth/local_service.h"
#include "dictation/server_key.h"
#include "history/history.h"
#include "output/delivery.h"
#include "permissions/permissions.h"
#include "shortcuts/shortcut_state.h"

namespace talvira {

namespace {

constexpr const char* kRecoverBeforeSwitching =
    "Recover or discard the pending result before changing the dictation service.";

// Puts everything back as it was before `apply_settings` began and answers `message`.
Result<Settings> undo_settings(App& app, Settings old, const Settings& changed, bool reregistered,
                               const std::string& message) {
  AppState& s = app.state();
  s.settings.with([&](Settings& current) {
    // An approval of the system shortcut that arrived meanwhile is kept.
    old.wayland_shortcut_enabled = old.wayland_shortcut_enabled || current.wayland_shortcut_enabled;
    current = old;
  });
  if (reregistered) (void)apply_shortcut(app);
  if (changed.autostart != old.autostart) (void)app.shell().set_login_startup(old.autostart);
  return fail(message);
}

}  // namespace

Result<Settings> apply_settings(App& app, Settings settings) {
  if (auto valid = validate_settings(settings); !valid) return fail(valid.error());
  // A stored API key must not go in the clear to another machine. Before the store was
  // first read nothing is known here; the local service refuses such an address then.
  if (known_server_key_set(app).value_or(false)) {
    if (auto fits = check_server_key_address(settings, true); !fits) return fail(fits.error());
  }
  if (known_tidy_key_set(app).value_or(false)) {
    if (auto fits = check_tidy_key_address(settings, true); !fits) return fail(fits.error());
  }
  AppState& s = app.state();
  if (s.active_dictation.get()) return fail("Finish your dictation before changing settings.");

  const Settings old = s.settings.get();
  const bool switches_service = settings.service != old.service;
  if (switches_service) {
    // A sign-in under way belongs to the service it began with.
    if (s.connecting.load()) return fail("Finish signing in in your browser first.");
    // The waiting result is kept by the service that transcribed it; the other one would
    // not know it, and the words would be lost.
    if (s.pending_result_id.get()) return fail(kRecoverBeforeSwitching);
    if (settings.service == "local" && !local_service_available(app.config())) return fail(kLocalServiceNotInstalled);
  }
  // Only the desktop's approval changes this flag, never the page.
  settings.wayland_shortcut_enabled = old.wayland_shortcut_enabled;
  // On Wayland only a shortcut the desktop already runs for us follows the change: one the
  // user approved through the portal, or our entry in GNOME's custom shortcuts.
  const bool reregister = settings.shortcut != old.shortcut &&
                          (!is_wayland_session() || settings.wayland_shortcut_enabled || uses_gnome_shortcut());

  // Current from here on: apply_shortcut reads the new shortcut from the state. An
  // approval stored since the copy above is not overwritten.
  s.settings.with([&](Settings& current) {
    settings.wayland_shortcut_enabled = settings.wayland_shortcut_enabled || current.wayland_shortcut_enabled;
    current = settings;
  });

  if (reregister) {
    if (auto applied = apply_shortcut(app); !applied)
      return undo_settings(app, old, settings, reregister, applied.error());
  }
  // Runs whether or not the shortcut changed too: a save that changes both must not
  // store "autostart" without the desktop's entry to match it.
  if (settings.autostart != old.autostart) {
    if (!app.shell().set_login_startup(settings.autostart))
      return undo_settings(app, old, settings, reregister,
                           "Could not change login startup. Check your system permissions.");
  }

  {
    // Held while the file is written so the stored record and the file change together.
    auto lock = s.settings.lock();
    settings.wayland_shortcut_enabled =
        settings.wayland_shortcut_enabled || s.settings.unsafe_value().wayland_shortcut_enabled;
    auto path = settings_path(app.config());
    Status written = path ? write_settings(settings, *path) : Status(fail(path.error()));
    if (!written) {
      lock.unlock();
      return undo_settings(app, old, settings, reregister, written.error());
    }
    s.settings.unsafe_value() = settings;
  }

  if (settings.microphone != old.microphone) s.microphone_status.set("unknown");
  // Turning the history off deletes it (the form asked first); turning it on makes the
  // file with the next dictation. Both run on the history's own queue, off this thread.
  if (old.history && !settings.history) forget_history(app);
  else if (settings.history && settings.history_days < old.history_days) trim_history(app);
  emit_settings_state(app, settings);
  if (switches_service) app.spawn(switch_service_sign_in(app));
  // Tidying turned on: the form learns whether a key is stored, which the snapshot did
  // not ask while it was off.
  if (settings.tidy && !old.tidy && !known_tidy_key_set(app)) app.spawn(tell_tidy_key_state(app));
  publish_permission_state(app);
  return settings;
}

}  // namespace talvira

#include "app/startup.h"

#include <algorithm>

#include "app/preferences.h"
#include "app/windows.h"
#include "auth/account.h"
#include "dictation/pending_result.h"
#include "output/delivery.h"
#include "shortcuts/desktop_shortcuts.h"
#include "shortcuts/shortcut_state.h"

namespace talvira {

bool started_for_login(const AppConfig& config) {
  return std::find(config.args.begin(), config.args.end(), "--autostart") != config.args.end();
}

Status run_setup(App& app, std::function<void()> sign_in_restored) {
  auto settings = load_settings(app.config());
  if (!settings) return fail(settings.error());

  // The desktop's real login-startup entry overrules the stored preference.
  auto enabled = app.shell().login_startup_enabled();
  settings->autostart = enabled.value_or(false);

  // load_settings has already proved that the folder can be determined.
  auto folder = config_folder(app.config());
  app.create_state(std::move(*settings), read_pending_result_id(*folder));

  if (auto tray = build_tray(app); !tray) return tray;

  app.shell().set_window_focusable("overlay", false);

  AppState& s = app.state();
  // An entry in GNOME's custom shortcuts is checked (and rewritten) at every start.
  if (is_wayland_session() && !s.settings.get().wayland_shortcut_enabled && !uses_gnome_shortcut()) {
    s.shortcut.set(json{{"available", false}, {"description", "Enable your system shortcut in device setup."}});
  } else if (auto applied = apply_shortcut(app); !applied) {
    s.shortcut.set(json{{"available", false}, {"description", applied.error()}});
  }

  if (started_for_login(app.config())) app.shell().hide_window("main");

  check_wayland_shortcuts(app);

  std::function<void()> restored;
  if (sign_in_restored) restored = [&app, done = std::move(sign_in_restored)] { app.post_to_main(done); };
  app.spawn(restore_sign_in(app, std::move(restored)));
  return {};
}

}  // namespace talvira

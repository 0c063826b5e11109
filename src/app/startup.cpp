#include "app/startup.h"

#include <algorithm>

#include "app/preferences.h"
#include "app/windows.h"
#include "auth/account.h"
#include "dictation/pending_result.h"
#include "output/delivery.h"
#include "shortcuts/shortcut_state.h"

namespace talvira {

bool started_for_login(const AppConfig& config) {
  return std::find(config.args.begin(), config.args.end(), "--autostart") != config.args.end();
}

Status run_setup(App& app) {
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
  if (is_wayland_session() && !s.settings.get().wayland_shortcut_enabled) {
    s.shortcut.set(json{{"available", false}, {"description", "Enable your system shortcut in device setup."}});
  } else if (auto applied = apply_shortcut(app); !applied) {
    s.shortcut.set(json{{"available", false}, {"description", applied.error()}});
  }

  if (started_for_login(app.config())) app.shell().hide_window("main");

  app.spawn(restore_sign_in(app));
  return {};
}

}  // namespace talvira

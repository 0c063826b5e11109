#include "app/windows.h"

#include "dictation/controller.h"

namespace talvira {

void show_main_window(App& app) {
  app.shell().show_window("main");
  app.shell().focus_window("main");
}

Status open_settings_window(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window("main")) return fail("Could not open settings.");
  if (!shell.unminimize_window("main")) return fail("Could not open settings.");
  if (!shell.show_window("main")) return fail("Could not open settings.");
  if (!shell.focus_window("main")) return fail("Could not focus settings.");
  if (!app.emit("open-settings", nullptr)) return fail("Could not open settings.");
  return {};
}

void quit_app(App& app) {
  cancel_dictation(app);
  app.shell().quit(0);
}

void handle_tray_item(App& app, std::string_view item) {
  if (item == "show") show_main_window(app);
  else if (item == "settings") (void)open_settings_window(app);
  else if (item == "cancel") cancel_dictation(app);
  else if (item == "quit") quit_app(app);
}

Status build_tray(App& app) {
  return app.shell().build_tray([&app](std::string_view item) { handle_tray_item(app, item); });
}

namespace {

const char* tooltip_for(const std::string& phase) {
  if (phase == "recording") return "Talvira · Recording";
  if (phase == "transcribing") return "Talvira · Transcribing";
  if (phase == "uploading") return "Talvira · Sending dictation";
  return "Talvira";
}

}  // namespace

void publish_dictation_state(App& app, const json& state) {
  AppState& s = app.state();
  s.dictation_generation.fetch_add(1);
  s.dictation.set(state);
  const std::string phase = state.value("phase", "");
  if (phase == "success") s.last_result.set(state);
  app.emit("dictation-state", state);
  app.post_to_main([&app, phase] {
    app.shell().set_tray_tooltip(tooltip_for(phase));
    // Overlay placement arrives with the overlay work; until then it stays hidden.
  });
}

}  // namespace talvira

#include "app/windows.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/preferences.h"
#include "dictation/controller.h"
#include "output/delivery.h"
#include "output/wayland_typing.h"
#include "permissions/permissions.h"

namespace talvira {

void bring_main_window_forward(App& app) {
  app.shell().show_window("main");
  app.shell().focus_window("main");
}

void show_refusal(App& app, const std::string& sentence) {
  bring_main_window_forward(app);
  app.emit("request-refused", json(sentence));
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

bool pages_may_be_released(App& app) {
  AppState& s = app.state();
  if (s.active_dictation.get()) return false;
  return !is_waiting_for_manual_copy(s.dictation.get());
}

void quit_app(App& app) {
  cancel_dictation(app);
  app.shell().quit(0);
}

namespace {

// The submenu of speaking languages: the settings form's choices (SPEAKING_LANGUAGES in
// pages/src/languages.ts, after the form's automatic choice), in its order and with its
// names, each language by its own name. Its options are "language:<code>".
constexpr std::string_view kLanguageMenu = "language";
constexpr std::string_view kLanguageOption = "language:";
constexpr std::pair<const char*, const char*> kSpeakingLanguages[] = {
    {"auto", "Detect automatically"},
    {"en", "English"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
    {"it", "Italiano"},
    {"pt", "Português"},
    {"nl", "Nederlands"},
    {"pl", "Polski"},
    {"ja", "日本語"},
    {"zh", "中文"},
};

std::vector<TrayEntry> tray_menu() {
  TrayEntry languages{std::string(kLanguageMenu), "Speaking language", {}};
  for (const auto& [code, name] : kSpeakingLanguages)
    languages.options.push_back(TrayEntry{std::string(kLanguageOption) + code, name, {}});
  return {{"show", "Open Talvira", {}},
          std::move(languages),
          {"settings", "Preferences…", {}},
          {"cancel", "Cancel dictation", {}},
          {"quit", "Quit", {}}};
}

// Main thread.
void check_speaking_language(App& app, std::string_view code) {
  app.shell().set_tray_checked(kLanguageMenu, std::string(kLanguageOption) + std::string(code));
}

// Saved at once, as the form's save does; the next dictation asks for it. Main thread.
void choose_speaking_language(App& app, std::string_view code) {
  Settings settings = app.state().settings.get();
  if (settings.language == code) return;
  settings.language = std::string(code);
  auto saved = apply_settings(app, std::move(settings));
  if (saved) {
    check_speaking_language(app, saved->language);
    return;
  }
  check_speaking_language(app, app.state().settings.get().language);
  // A window brought forward during a dictation would take the keyboard from the window
  // the words are meant for; the unmoved check says enough then.
  if (!app.state().active_dictation.get()) show_refusal(app, saved.error());
}

}  // namespace

void handle_tray_item(App& app, std::string_view item) {
  if (item == "show") bring_main_window_forward(app);
  else if (item == "settings") (void)open_settings_window(app);
  else if (item == "cancel") cancel_dictation(app);
  else if (item == "quit") quit_app(app);
  else if (item.starts_with(kLanguageOption)) choose_speaking_language(app, item.substr(kLanguageOption.size()));
}

Status build_tray(App& app) {
  Shell& shell = app.shell();
  if (auto built = shell.build_tray(tray_menu(), [&app](std::string_view item) { handle_tray_item(app, item); });
      !built)
    return built;
  check_speaking_language(app, app.state().settings.get().language);
  // A change saved elsewhere (the settings form) moves the check as well.
  shell.listen_to_events([&app](std::string_view name, const json& payload) {
    if (name != "settings-state" || !payload.is_object()) return;
    if (auto language = payload.find("language"); language != payload.end() && language->is_string())
      check_speaking_language(app, language->get_ref<const std::string&>());
  });
  return {};
}

const char* tray_tooltip(std::string_view phase) {
  if (phase == "recording") return "Talvira · Recording";
  if (phase == "transcribing") return "Talvira · Transcribing";
  if (phase == "uploading") return "Talvira · Sending dictation";
  return "Talvira";
}

namespace {

constexpr std::uint32_t kOverlayWidth = 360;
constexpr std::uint32_t kOverlayHeight = 76;
constexpr std::uint32_t kOverlayManualHeight = 256;
constexpr std::uint32_t kOverlayBottomMargin = 32;
constexpr auto kOverlayHideDelay = std::chrono::seconds(3);

bool is_overlay_phase(std::string_view phase) {
  static constexpr std::array<std::string_view, 6> kPhases{"connecting",   "recording", "uploading",
                                                           "transcribing", "success",   "error"};
  return std::find(kPhases.begin(), kPhases.end(), phase) != kPhases.end();
}

// Rounds to the nearest whole number, halves away from zero, saturating; NaN gives 0.
std::int64_t round_away(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

std::int64_t to_u32_range(std::int64_t value) {
  return std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
}

std::int32_t to_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The margin follows the monitor's scale factor, which may be anything the desktop says;
// the subtraction saturates instead of wrapping.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

std::optional<Monitor> monitor_under_cursor(Shell& shell) {
  auto cursor = shell.cursor_position();
  if (!cursor) return std::nullopt;
  return shell.monitor_at(*cursor);
}

}  // namespace

OverlayGeometry overlay_geometry(bool waiting_for_manual_copy, const std::optional<Monitor>& monitor) {
  OverlayGeometry out;
  out.width = kOverlayWidth;
  out.height = waiting_for_manual_copy ? kOverlayManualHeight : kOverlayHeight;
  if (!monitor) return out;

  const double scale = monitor->scale;
  const std::int64_t width = to_u32_range(round_away(out.width * scale));
  const std::int64_t height = to_u32_range(round_away(out.height * scale));
  const std::int64_t margin = round_away(kOverlayBottomMargin * scale);

  const std::int64_t spare_width = std::max<std::int64_t>(0, std::int64_t{monitor->width} - width);
  const std::int64_t x = std::int64_t{monitor->x} + spare_width / 2;
  const std::int64_t above = std::max<std::int64_t>(0, std::int64_t{monitor->height} - height);
  const std::int64_t y = std::int64_t{monitor->y} + std::max<std::int64_t>(0, saturating_sub(above, margin));
  out.position = Point{to_i32(x), to_i32(y)};
  return out;
}

void place_overlay(App& app, const json& state, std::string_view phase) {
  Shell& shell = app.shell();
  const OverlayGeometry preliminary = overlay_geometry(is_waiting_for_manual_copy(state), std::nullopt);
  shell.set_window_size("overlay", preliminary.width, preliminary.height);

  // A starting dictation follows the mouse to its monitor; later phases stay where the
  // overlay already is, so moving the mouse while speaking does not move it.
  std::optional<Monitor> monitor;
  if (phase == "connecting") {
    monitor = monitor_under_cursor(shell);
    if (!monitor) monitor = shell.window_monitor("overlay");
  } else {
    monitor = shell.window_monitor("overlay");
    if (!monitor) monitor = monitor_under_cursor(shell);
  }
  if (monitor) {
    const OverlayGeometry geometry = overlay_geometry(is_waiting_for_manual_copy(state), monitor);
    shell.set_window_position("overlay", geometry.position->x, geometry.position->y);
  }

  // Shown without ever taking the keyboard focus: the window the text goes to keeps it.
  shell.show_window("overlay");
  shell.set_window_accepts_mouse("overlay", true);
}

void schedule_overlay_hide(App& app, std::uint64_t generation) {
  app.spawn([](App& app, std::uint64_t generation) -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, kOverlayHideDelay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    app.post_to_main([&app, generation] {
      // A newer state is in charge of the overlay; leave it alone.
      if (app.state().dictation_generation.load() == generation) app.shell().hide_window("overlay");
    });
  }(app, generation));
}

namespace {

// On Wayland the compositor gives the keyboard to every window that appears, whatever the
// window asks for, so an overlay shown while the transcript is to be typed through the
// portal would take the text itself (and, shown after it, the user's next keystrokes).
// While typing there is allowed, the overlay stays hidden through the dictation; an error
// and a text left for copying still show it (a manual one, and one that was not typed in
// full, since nothing else would show the user their words).
bool overlay_would_take_the_keyboard(App& app, const json& state, std::string_view phase) {
  if (!is_wayland_session() || phase == "error" || is_waiting_for_manual_copy(state)) return false;
  const std::string output = app.state().settings.get().output;
  if (output != "insert" && output != "both") return false;
  return wayland_insertion_state(app) == "granted";
}

}  // namespace

void publish_dictation_state_to_windows(App& app, const json& state) {
  AppState& s = app.state();
  const std::uint64_t generation = s.dictation_generation.fetch_add(1) + 1;
  s.dictation.set(state);
  std::string phase;
  if (auto it = state.find("phase"); it != state.end() && it->is_string()) phase = it->get<std::string>();
  if (phase == "success") s.last_result.set(state);
  app.emit("dictation-state", state);

  app.post_to_main([&app, state, phase, generation] {
    Shell& shell = app.shell();
    shell.set_tray_tooltip(tray_tooltip(phase));
    if (!shell.has_window("overlay")) return;
    if (!is_overlay_phase(phase) || overlay_would_take_the_keyboard(app, state, phase)) {
      shell.hide_window("overlay");
      return;
    }
    place_overlay(app, state, phase);
    if (phase == "error" || (phase == "success" && !is_waiting_for_manual_copy(state)))
      schedule_overlay_hide(app, generation);
  });
}

void install_presentation(App& app) {
  Presentation& presentation = app.presentation();
  presentation.show_main_window = bring_main_window_forward;
  presentation.publish_dictation_state = publish_dictation_state_to_windows;
  presentation.publish_permissions = publish_permission_state;
}

}  // namespace talvira

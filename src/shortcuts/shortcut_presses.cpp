#include "shortcuts/shortcut_presses.h"

#include <gio/gio.h>
#include <time.h>

#include <boost/asio/steady_timer.hpp>

#include "core/glib_ref.h"
#include "shortcuts/shortcut_state.h"

namespace talvira {
namespace {

constexpr const char* kKeyboardSchema = "org.gnome.desktop.peripherals.keyboard";

Task<void> wait_until(std::chrono::steady_clock::time_point until, std::function<void()> then) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(until);
  co_await timer.async_wait(asio::use_awaitable);
  then();
}

}  // namespace

KeyRepeat gnome_key_repeat() {
  KeyRepeat repeat;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  const GOwned<GSettingsSchema, g_settings_schema_unref> schema(
      source ? g_settings_schema_source_lookup(source, kKeyboardSchema, TRUE) : nullptr);
  if (!schema) return repeat;
  if (!g_settings_schema_has_key(schema.get(), "repeat") || !g_settings_schema_has_key(schema.get(), "delay") ||
      !g_settings_schema_has_key(schema.get(), "repeat-interval"))
    return repeat;
  const auto settings = take_gobject(g_settings_new(kKeyboardSchema));
  repeat.enabled = g_settings_get_boolean(settings.get(), "repeat");
  repeat.delay = std::chrono::milliseconds(g_settings_get_uint(settings.get(), "delay"));
  repeat.interval = std::chrono::milliseconds(g_settings_get_uint(settings.get(), "repeat-interval"));
  return repeat;
}

// With key repeat off no repeat tells when the keys come up: they count as held this long
// after the press (a quick tap lasts about 100 ms; a deliberate one rarely over 300 ms).
constexpr auto kUnrepeatedHold = std::chrono::milliseconds(400);

struct ShortcutPresses::State {
  App& app;
  ReadKeyRepeat read_key_repeat;
  PressTracker tracker;
  // The running hold stops the recording when it ends ("hold" mode with key repeat on).
  bool stop_at_release = false;
  // The keyboard's repeat as read at the running hold's first press.
  KeyRepeat repeat;
  // How late the last press arrived after it was made.
  std::chrono::steady_clock::duration lateness{};
};

ShortcutPresses::ShortcutPresses(App& app, ReadKeyRepeat read_key_repeat)
    : state_(std::make_shared<State>(State{app, std::move(read_key_repeat), {}})) {}

ShortcutPresses::~ShortcutPresses() = default;

namespace {

// When a press stamped `pressed_at` was made, on this process's steady clock; `now` when it
// carries no stamp or an implausible one.
std::chrono::steady_clock::time_point made_at(std::optional<std::int64_t> pressed_at,
                                              std::chrono::steady_clock::time_point now) {
  if (!pressed_at) return now;
  timespec boot{};
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  const std::int64_t now_us = static_cast<std::int64_t>(boot.tv_sec) * 1'000'000 + boot.tv_nsec / 1000;
  const std::int64_t age = now_us - *pressed_at;
  if (age < 0 || age > 10'000'000) return now;
  return now - std::chrono::microseconds(age);
}

}  // namespace

void ShortcutPresses::press(std::optional<std::int64_t> pressed_at) {
  App& app = state_->app;
  AppState& s = app.state();
  // The main window is recording a new combination: the press belongs to it.
  if (s.shortcut_capture.load()) return;
  // Read once a hold: its repeats come every 30 ms, and each one is handled here in turn, so
  // a repeat costs no settings lookup.
  if (!state_->tracker.hold_ends()) state_->repeat = state_->read_key_repeat();
  const KeyRepeat repeat = state_->repeat;
  const auto now = std::chrono::steady_clock::now();
  const auto at = made_at(pressed_at, now);
  // How late presses reach the app now (a desktop starts a process for every repeat, which a
  // busy machine runs late): the end of a hold is judged that much later.
  state_->lateness = now - at;
  const PressTracker::Press step = state_->tracker.press(at, repeat);
  // Until the hold ends the chord's keys are down, on every route: typing waits for them,
  // or the typed characters would become shortcuts in the target window.
  s.shortcut_down = true;
  if (step == PressTracker::Press::Repeat) return;  // still held: nothing new to ask

  const std::string mode = s.settings.with([](const Settings& settings) { return settings.mode; });
  const DictationRequests requests = dictation_requests();
  state_->stop_at_release = mode == "hold" && repeat.enabled;
  if (auto ends = state_->tracker.hold_ends()) {
    watch(*ends, state_->tracker.hold_number());
  } else {
    watch(now + kUnrepeatedHold, state_->tracker.hold_number());
  }
  // A refused start (a result waiting to be copied, say) shows nothing, as with any shortcut.
  if (state_->stop_at_release) {
    (void)requests.start(app);
    return;
  }
  // "toggle", and "hold" without key repeat, where a hold cannot be seen.
  if (requests.active(app)) requests.stop(app);
  else (void)requests.start(app);
}

void ShortcutPresses::watch(std::chrono::steady_clock::time_point until, unsigned hold) {
  App& app = state_->app;
  std::weak_ptr<State> weak = state_;
  app.spawn(wait_until(until, [&app, weak, hold] {
    app.post_to_main([weak, hold] {
      if (auto state = weak.lock()) check(state, hold);
    });
  }));
}

void ShortcutPresses::check(const std::shared_ptr<State>& state, unsigned hold) {
  PressTracker& tracker = state->tracker;
  if (tracker.hold_number() != hold) return;  // a newer hold has its own check
  auto ends = tracker.hold_ends();
  if (!ends) {
    // Key repeat off: the press's keys are up by now.
    state->app.state().shortcut_down = false;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Repeats made before the end may still be on their way, as late as the last one was.
  const auto judged = *ends + state->lateness;
  if (now < judged) {
    // Repeats arrived meanwhile and moved the end, or may still arrive.
    App& app = state->app;
    std::weak_ptr<State> weak = state;
    app.spawn(wait_until(judged, [&app, weak, hold] {
      app.post_to_main([weak, hold] {
        if (auto alive = weak.lock()) check(alive, hold);
      });
    }));
    return;
  }
  tracker.end_hold();
  // The repeats stopped: the keys were released.
  state->app.state().shortcut_down = false;
  if (state->stop_at_release) dictation_requests().stop(state->app);
}

}  // namespace talvira

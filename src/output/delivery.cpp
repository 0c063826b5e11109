#include "output/delivery.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "output/active_window.h"
#include "output/clipboard.h"
#include "output/joining_space.h"
#include "output/typing_run.h"
#include "telemetry/telemetry.h"

namespace talvira {
namespace {

json delivery_object(bool inserted, bool copied, std::string_view message) {
  return json{{"inserted", inserted}, {"copied", copied}, {"message", message}};
}

bool wants_insertion(std::string_view output) { return output == "insert" || output == "both"; }

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  // Negative answers (as gunichar: from 0xfffffffe) are malformed or cut-off sequences;
  // anything else GLib returns is a Unicode scalar value (no surrogate, no overlong form).
  const gunichar ch = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
  if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2)) return std::nullopt;
  at = static_cast<std::size_t>(g_utf8_next_char(text.data() + at) - text.data());
  return ch;
}

namespace {

// Typing a long transcript takes seconds (12 ms a character), long enough for the user to
// switch windows; the rest must not land there, least of all a line break that runs a
// command in a terminal. So the target is confirmed again before every line break and
// after every few characters.
constexpr int kCharactersBetweenFocusChecks = 8;

// One click per character, in order; stops at the first character that cannot be typed
// and as soon as `still_there` answers false. What was typed stays typed.
bool type_text(Keyboard& keyboard, std::string_view text, const std::function<bool()>& still_there) {
  std::size_t at = 0;
  int since_check = 0;
  while (at < text.size()) {
    auto ch = next_code_point(text, at);
    if (!ch) return false;
    if (*ch == U'\n' || *ch == U'\r' || since_check == kCharactersBetweenFocusChecks) {
      if (!still_there()) return false;
      since_check = 0;
    }
    if (!keyboard.click(*ch)) return false;
    ++since_check;
  }
  return true;
}

}  // namespace

bool is_wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::strcmp(type, "wayland") == 0;
}

DeliveryDevices DeliveryDevices::real() {
  return DeliveryDevices{active_window_id, open_x11_keyboard, talvira::type_on_wayland};
}

FocusTarget capture_focus_target(App& app, std::string_view output) {
  return capture_focus_target(app, output, DeliveryDevices::real());
}

FocusTarget capture_focus_target(App& app, std::string_view output, const DeliveryDevices& devices) {
  FocusTarget target;
  if (wants_insertion(output)) target.window = devices.active_window();
  target.main_window_focused = app.shell().is_window_active("main");
  target.recording_started_at = std::chrono::steady_clock::now();
  return target;
}

json deliver_text(App& app, const std::string& text, std::string_view output, const FocusTarget& target) {
  return deliver_text(app, text, output, target, DeliveryDevices::real());
}

namespace {

// The previous typing continues at `target`: the same X11 window, or on Wayland a recording
// begun soon after that typing ended (nothing else was delivered between, or the record
// would be gone).
bool continues_at(const std::optional<LastTyping>& previous, const FocusTarget& target, bool wayland) {
  if (!previous) return false;
  if (!wayland) return previous->window && previous->window == target.window;
  return !previous->window && target.recording_started_at &&
         *target.recording_started_at <= previous->ended_at + kWaylandJoinWindow;
}

}  // namespace

json deliver_text(App& app, const std::string& text, std::string_view output, const FocusTarget& target,
                  const DeliveryDevices& devices) {
  // Whatever this delivery does ends the run of typing it might have continued; typing
  // that goes out in full starts the next one.
  const std::optional<LastTyping> previous = take_last_typing(app);
  if (output == "manual") return delivery_object(false, false, "manual_copy");

  const bool wayland = is_wayland_session();
  const std::string typed =
      continues_at(previous, target, wayland) && needs_joining_space(previous->tail, text) ? " " + text : text;
  auto remember = [&](std::optional<std::uint32_t> window) {
    remember_typing(app, LastTyping{window, typing_tail(typed), std::chrono::steady_clock::now()});
  };

  bool inserted = false;
  std::string message = "ready";
  if (wants_insertion(output) && wayland) {
    // Wayland: typed through the portal session the user allowed, into whatever has the
    // keyboard focus; without one, or when the keymap lacks a character, nothing is typed
    // and the user pastes. The compositor hands the keyboard to any window that appears,
    // so when one of this application's own windows has it, the text would land there:
    // nothing is typed then either.
    //
    // The user may have moved on since the stop (into a chat, where a typed line break
    // sends the text); no application can tell on Wayland, so a result that comes later
    // than a moment after the stop is not typed either.
    const bool own_window_focused = app.shell().is_window_active("main") || app.shell().is_window_active("overlay");
    std::optional<std::chrono::steady_clock::time_point> type_by;
    if (target.recording_stopped_at) type_by = *target.recording_stopped_at + kWaylandTypingWindow;
    const WaylandTyped result = own_window_focused || !devices.type_on_wayland
                                    ? WaylandTyped::NoSession
                                    : devices.type_on_wayland(app, typed, type_by);
    switch (result) {
      case WaylandTyped::Typed:
        inserted = true;
        message = "ready";
        remember(std::nullopt);
        break;
      case WaylandTyped::Refused:
        message = "insertion_failed";
        break;
      case WaylandTyped::TooLate:
        message = "late_result";
        break;
      case WaylandTyped::NoSession:
      case WaylandTyped::Unmappable:
        message = "clipboard_required";
        break;
    }
  } else if (wants_insertion(output)) {
    // Typing goes only where the user was when the recording started, never into this
    // application's own window.
    auto still_there = [&] {
      return target.window && !target.main_window_focused && devices.active_window() == target.window;
    };
    message = "focus_changed";
    if (still_there()) {
      auto keyboard = devices.open_keyboard();
      if (!keyboard) {
        message = "insertion_failed";
      } else {
        // The user may still hold the shortcut's modifiers; the wait for them can take a
        // moment, so the window is confirmed again afterwards.
        keyboard->release_held_keys();
        if (still_there()) {
          inserted = type_text(*keyboard, typed, still_there);
          message = inserted ? "ready" : "insertion_failed";
          if (inserted) remember(target.window);
        }
      }
    }
  }

  bool copied = false;
  if (output == "clipboard" || output == "both") {
    copied = copy_text_to_clipboard_from_task(app, text).has_value();
    if (!copied) message = "clipboard_failed";
  }
  return delivery_object(inserted, copied, message);
}

bool is_waiting_for_manual_copy(const json& state) {
  if (!state.is_object()) return false;
  auto phase = state.find("phase");
  if (phase == state.end() || *phase != "success") return false;
  auto text = state.find("text");
  if (text == state.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) return false;
  auto delivery = state.find("delivery");
  if (delivery == state.end() || !delivery->is_object()) return false;
  auto message = delivery->find("message");
  if (message == delivery->end() || !message->is_string()) return false;
  auto copied = delivery->find("copied");
  if (*message == "manual_copy") return copied == delivery->end() || *copied != true;
  // On Wayland the overlay is the one place the user is sure to see: a result that was
  // not typed waits there, with the clipboard's outcome beside it ("both").
  auto inserted = delivery->find("inserted");
  if (!is_wayland_session() || (inserted != delivery->end() && *inserted == true)) return false;
  static constexpr std::string_view kNotTyped[] = {"clipboard_required", "insertion_failed", "late_result",
                                                   "clipboard_failed"};
  const auto& code = message->get_ref<const std::string&>();
  return std::find(std::begin(kNotTyped), std::end(kNotTyped), code) != std::end(kNotTyped);
}

std::optional<std::uint64_t> finish_manual_copy(App& app, const json& result, bool copied) {
  AppState& s = app.state();
  auto id_of = [](const json& object) { return object.is_object() && object.contains("id") ? object["id"] : json(); };
  auto dictation_lock = s.dictation.lock();
  json& state = s.dictation.unsafe_value();
  if (!is_waiting_for_manual_copy(state) || id_of(state) != id_of(result)) return std::nullopt;
  s.last_result.with([&](std::optional<json>& last) {
    if (!last || !last->is_object()) return;
    json& delivery = (*last)["delivery"];
    if (!delivery.is_object()) delivery = json::object();
    if (copied) delivery["copied"] = true;
    else delivery["message"] = "manual_closed";
  });
  state = json{{"phase", "idle"}};
  return s.dictation_generation.fetch_add(1) + 1;
}

void schedule_manual_copy_idle(App& app, std::uint64_t generation) {
  app.post_to_main([&app, generation] {
    if (app.state().dictation_generation.load() != generation) return;
    app.emit("dictation-state", json{{"phase", "idle"}});
    app.shell().hide_window("overlay");
  });
}

Status copy_result(App& app, const std::optional<std::string>& result_id) {
  AppState& s = app.state();
  // Held to the end so that no dictation starts while the result is copied and closed.
  auto active = s.active_dictation.lock();
  std::optional<json> last = s.last_result.get();
  if (!last || !last->is_object()) return fail("There is no text to copy yet.");
  if (result_id) {
    auto id = last->find("id");
    if (id == last->end() || !id->is_string() || id->get_ref<const std::string&>() != *result_id)
      return fail("The result changed. Copy the current text instead.");
  }
  auto text = last->find("text");
  const std::string copy = text != last->end() && text->is_string() ? text->get<std::string>() : std::string();
  Status copied = copy_text_to_clipboard(app.shell(), copy);
  // The text may be pasted anywhere now, the window typed into last among them.
  if (copied) static_cast<void>(take_last_typing(app));
  report_event(app, "clipboard_copy",
               json{{"code", copied ? "none" : "clipboard_failed"}, {"status", copied ? "copied" : "failed"}});
  if (!copied) return copied;
  if (auto generation = finish_manual_copy(app, *last, /*copied=*/true)) schedule_manual_copy_idle(app, *generation);
  return {};
}

}  // namespace talvira

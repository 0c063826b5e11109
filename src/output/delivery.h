#pragma once
// Putting transcripts where the user wants them: typed into the window that had the focus
// when the recording started (X11; on Wayland through the desktop's RemoteDesktop portal
// once the user allowed it), on the clipboard, both, or held back in the
// overlay for manual copy. Delivery never fails as a call; the outcome is the delivery
// object {"inserted", "copied", "message"}.
//
// A dictation typed into the same place right after another reads on from it: it starts
// with a space where the language puts one (joining_space.h). The same place is the same
// X11 window with nothing else delivered in between; on Wayland, where no application sees
// the window, it is a recording begun within kWaylandJoinWindow of the previous typing's
// end, with nothing delivered in between either.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "output/keyboard.h"
#include "output/wayland_typing.h"
#include "spine/app.h"

namespace talvira {

// True exactly when XDG_SESSION_TYPE is "wayland"; read afresh on every call.
bool is_wayland_session();

// Taken when a recording starts and handed back at delivery, then dropped.
struct FocusTarget {
  // The active window at recording start; absent when insertion is not wanted, on Wayland,
  // without an X server or when no window was active.
  std::optional<std::uint32_t> window;
  // The application's own main window was the active one.
  bool main_window_focused = false;
  // When the recording stopped; set by the dictation controller before delivery. On
  // Wayland no application can see which window has the keyboard, so the window the user
  // was in at the stop is trusted only for a short while after it.
  std::optional<std::chrono::steady_clock::time_point> recording_stopped_at;
  // When the recording started: taken with the target.
  std::optional<std::chrono::steady_clock::time_point> recording_started_at;
};

// How long after the stop a result may still be typed on Wayland.
inline constexpr auto kWaylandTypingWindow = std::chrono::seconds(3);
// On Wayland a dictation continues the previous typing's text only when its recording
// began at most this long after that typing ended: the user may have moved to another
// window meanwhile, and the shorter the pause, the likelier they did not.
inline constexpr auto kWaylandJoinWindow = std::chrono::seconds(10);

// The outside things delivery reads and drives; tests put fakes in their place.
struct DeliveryDevices {
  std::function<std::optional<std::uint32_t>()> active_window;
  std::function<std::unique_ptr<Keyboard>()> open_keyboard;
  // Wayland: types through the desktop's RemoteDesktop portal session, when one is allowed,
  // unless the time given has passed by the moment the keys would go out.
  std::function<WaylandTyped(App&, const std::string&, std::optional<std::chrono::steady_clock::time_point>)>
      type_on_wayland;
  static DeliveryDevices real();
};

// Called by the dictation controller as a recording starts; any thread.
FocusTarget capture_focus_target(App& app, std::string_view output);
FocusTarget capture_focus_target(App& app, std::string_view output, const DeliveryDevices& devices);

// Types and/or copies `text` (non-empty UTF-8) as `output` asks and returns the delivery
// object. Blocks until typing and copying are over; runs on the dictation's task, never on
// the main thread (the clipboard step waits for the main thread).
json deliver_text(App& app, const std::string& text, std::string_view output, const FocusTarget& target);
json deliver_text(App& app, const std::string& text, std::string_view output, const FocusTarget& target,
                  const DeliveryDevices& devices);

// A "success" dictation state whose text waits in the overlay to be copied or closed: a
// result of the output mode "manual", and on Wayland any result that was to be typed and
// was not typed in full (whatever the clipboard did), since nothing else would show the
// user their words.
bool is_waiting_for_manual_copy(const json& dictation_state);

// Ends a result that waits for manual copy: marks the last result copied (or its message
// "manual_closed"), stores the idle state and raises the dictation generation. Returns the
// new generation when it changed anything; the caller then schedules the idle step.
// Takes the `dictation` lock, then `last_result`.
std::optional<std::uint64_t> finish_manual_copy(App& app, const json& result, bool copied);
// On the main thread, later: sends the idle state and hides the overlay, unless a newer
// dictation has moved the generation on.
void schedule_manual_copy_idle(App& app, std::uint64_t generation);

// The "copy_result" command (main thread).
Status copy_result(App& app, const std::optional<std::string>& result_id);

}  // namespace talvira

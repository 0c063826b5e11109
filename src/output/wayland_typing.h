#pragma once
// Typing into other applications on a Wayland session, through the desktop's
// RemoteDesktop portal (remote_desktop.h), with the user's consent.
//
// One WaylandTyping per application, kept in AppState from the first time it is looked at
// until the process ends. It knows whether the portal offers a keyboard (asked once, in
// the background), holds the one allowed portal session for the app's life, and keeps the
// portal's restore token in the Secret Service so that a later start reconnects without
// asking the user again. The permission object's "insertion" follows it: "manual" without
// portal typing, "not_granted" while the portal offers it but no session is allowed,
// "granted" while an allowed session is open. Every change is published.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spine/app.h"

namespace talvira {

class RemoteDesktop;

// The keysym to send for each character of a text, in order, as the desktop's current
// keymap produces them; nothing when the keymap lacks one of them.
using KeymapLookup = std::function<std::optional<std::vector<std::uint32_t>>(App&, const std::u32string&)>;

// The outside things Wayland typing uses; tests put their own in place.
struct WaylandTypingDevices {
  // The restore token's item in the credential store.
  std::shared_ptr<SecretStore> token_store;
  KeymapLookup keymap;
  static WaylandTypingDevices real();
};

// The keymap the compositor sends to this application's own Wayland connection, read
// through GDK on the main thread (the caller waits for it; never call from the main thread).
std::optional<std::vector<std::uint32_t>> desktop_keymap_keysyms(App& app, const std::u32string& text);

// Puts a WaylandTyping with `devices` in place (replacing any earlier one); the real one is
// created on first use otherwise.
void install_wayland_typing(App& app, WaylandTypingDevices devices);

// "manual", "not_granted" or "granted" on a Wayland session. The first call starts the
// background question to the portal (and, with a stored restore token, the silent
// reconnect) and answers "manual" until it is known.
std::string wayland_insertion_state(App& app);

// Asks the user through the desktop's dialog (or reconnects with the restore token) and
// waits for the answer. An error sentence when typing was not allowed.
Task<Status> request_wayland_typing(App& app);

// How typing a transcript ended.
enum class WaylandTyped {
  Typed,       // every character was sent and accepted
  NoSession,   // no allowed session: nothing typed
  Unmappable,  // the keymap lacks a character: nothing typed
  Refused,     // a control character or a refused call ("insertion_failed")
  TooLate,     // `type_by` had passed when the keys would have gone out: nothing typed
};

// Types `text` through the allowed session (blocking; from a task, not the main thread).
// Waits first for the dictation shortcut to be released, as keys still held would turn
// the typing into shortcuts; when `type_by` has passed by then, types nothing.
WaylandTyped type_on_wayland(App& app, const std::string& text,
                             std::optional<std::chrono::steady_clock::time_point> type_by = std::nullopt);

// For tests: the current portal object, or nothing.
std::shared_ptr<RemoteDesktop> current_remote_desktop(App& app);

}  // namespace talvira

#pragma once
// The dictation shortcut on a Wayland session, bound through the desktop portal's
// GlobalShortcuts interface. The desktop shows its own approval dialog, then reports the
// shortcut's presses and releases as D-Bus signals; this session forwards them to
// handle_shortcut and keeps the shortcut state truthful while it lives and when it ends.
//
// Design: the session is one coroutine on the runtime (run_portal_session) that reads top
// to bottom: connect, CreateSession, BindShortcuts, remember the approval, then forward
// signals until the session ends. All GDBus work happens on the process's portal bus
// thread (portal_bus.h), which turns replies and signals into events on this session's
// own Asio channel, plus a tick every 200 ms, so the coroutine waits without blocking a
// thread and notices within 200 ms that a newer apply_shortcut took over. A session lives
// until it ends or is retired; its open request and the portal session close themselves
// (portal/request.h) whenever the task ends.
#include <cstdint>
#include <string>
#include <string_view>

#include "spine/app.h"

namespace talvira {

inline constexpr std::string_view kPortalShortcutId = "dictate";
inline constexpr std::string_view kPortalShortcutDescription = "Dictate with Talvira";

inline constexpr std::string_view kNoGlobalShortcuts =
    "Your desktop does not provide global shortcuts. Use the recording button, or an X11 session.";
inline constexpr std::string_view kNoShortcutApproved =
    "No system shortcut was approved. Use the recording button or enable a shortcut in device setup.";
inline constexpr std::string_view kPortalCannotBind =
    "Your desktop's shortcut service could not set up the shortcut. Add it to GNOME Settings instead.";
inline constexpr std::string_view kShortcutSessionEnded =
    "The system shortcut session ended. Save your shortcut to reconnect.";
inline constexpr std::string_view kThisSessionOnly = " (this session only; preferences could not be saved)";

// The trigger suggested to the desktop: "Control+Alt+Space" becomes "CTRL+ALT+space".
// Modifiers keep upper-case names whatever the spelling in the settings; a string that
// does not parse gets the plain replacements.
std::string preferred_trigger(std::string_view shortcut);

// Starts run_portal_session for `generation` as a background task and returns at once.
// When the session ends with an error while its generation is still current, the shortcut
// state says the desktop does not provide global shortcuts.
void start_portal_session(App& app, std::string shortcut, std::uint64_t generation);

// One portal session. Reports only through the shortcut state (and, on approval, the
// settings); an error is the reason the session could not be set up, never shown as is.
Task<Status> run_portal_session(App& app, std::string shortcut, std::uint64_t generation);

}  // namespace talvira

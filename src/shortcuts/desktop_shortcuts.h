#pragma once
// Which way the dictation shortcut reaches the app on a Wayland desktop: the
// GlobalShortcuts portal; GNOME's own custom shortcuts running our press command (GNOME
// without the portal); or, on every other desktop, a command the user binds in the
// desktop's keyboard settings. The shortcut state tells the pages which, so the setup card
// offers the matching step.
#include <filesystem>
#include <string>

#include "core/json.h"
#include "spine/app.h"

namespace talvira {

enum class WaylandShortcuts { Unknown, Portal, Gnome, Command };

// Unknown until the start-up check has asked the portal.
WaylandShortcuts wayland_shortcuts();
void set_wayland_shortcuts(WaylandShortcuts kind);
// The portal offered GlobalShortcuts but could not bind ours (on GNOME 43 with KDE's portal
// backend installed, xdg-desktop-portal hands the interface to a backend that binds
// nothing): from now on this process offers GNOME's own settings instead, whatever the
// portal check says.
void portal_cannot_bind();

// The remote-control program (talvira-desktop-remote), by default beside this one.
void set_remote_program(std::filesystem::path program);
std::filesystem::path remote_program();
// What a desktop runs: "<remote program> --press" for GNOME's key binding, and
// "<remote program> --toggle" for a desktop's custom-shortcut dialog; the path is quoted
// for a shell where it needs it.
std::string press_command();
std::string toggle_command();

// Whether the desktop portal offers GlobalShortcuts. Blocking (one bus call, at most a few
// seconds while the portal starts): run it on the blocking pool.
bool portal_offers_global_shortcuts();

// The keys the shortcut state carries on Wayland besides "available" and "description":
// "desktop" ("portal", "gnome" or "command", once known), "command" where a command is
// bound, and for GNOME "key_repeat" (without it "hold" cannot be seen) and "added" (our
// entry is in GNOME's list).
json wayland_shortcut_facts();

// Asks the portal in the background, then sends the shortcut state again with the facts.
void check_wayland_shortcuts(App& app);

}  // namespace talvira

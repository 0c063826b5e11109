#pragma once
// Which way the dictation shortcut reaches the app on a Wayland desktop: the
// GlobalShortcuts portal; GNOME's own custom shortcuts running our press command (GNOME
// before 48, or without the portal); or, on every other desktop, a command the user binds
// in the desktop's keyboard settings. The shortcut state tells the pages which, so the setup card
// offers the matching step.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The major version of the GNOME Shell running on the session bus ("43.9" gives 43), if one
// answers. Blocking, like the portal check.
std::optional<int> gnome_shell_major_version();
// The major version in GNOME Shell's version string ("43.9", "48.beta", "49.alpha.1").
std::optional<int> gnome_major_version(std::string_view version);

// The route the setup card offers first. GNOME's own portal backend has GlobalShortcuts
// only from GNOME 48 on, so on an older GNOME a portal that offers it is another desktop's
// backend, which binds nothing there: GNOME's own settings come first. Elsewhere the portal
// does, unless it already failed to bind on GNOME.
struct ShortcutRouteFacts {
  bool portal = false;         // the portal offers GlobalShortcuts
  bool gnome = false;          // a GNOME session whose custom shortcuts can be written
  std::optional<int> shell;    // GNOME Shell's major version, when it answered
  bool portal_failed = false;  // the portal could not bind ours in this process
};
WaylandShortcuts choose_wayland_shortcuts(const ShortcutRouteFacts& facts);

// The keys the shortcut state carries on Wayland besides "available" and "description":
// "desktop" ("portal", "gnome" or "command", once known), "command" where a command is
// bound, and for GNOME "key_repeat" (without it "hold" cannot be seen) and "added" (our
// entry is in GNOME's list).
json wayland_shortcut_facts();

// Asks the portal in the background, then sends the shortcut state again with the facts.
void check_wayland_shortcuts(App& app);

}  // namespace talvira

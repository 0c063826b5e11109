#pragma once
// The dictation shortcut as one of GNOME's custom keyboard shortcuts, for GNOME sessions
// without the GlobalShortcuts portal (GNOME before 48). GNOME keeps custom shortcuts in
// GSettings; gsd-media-keys grabs them through GNOME Shell and runs the entry's command on
// every press and auto-repeat. Only our own entry is ever written; every other one is left
// as found.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace talvira {

inline constexpr const char* kGnomeMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr const char* kGnomeCustomKeybindingSchema =
    "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
inline constexpr const char* kGnomeKeybindingPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/talvira-dictate/";
inline constexpr const char* kGnomeKeybindingName = "Dictate with Talvira";

inline constexpr std::string_view kGnomeKeybindingFailed =
    "Could not add the shortcut to GNOME Settings. Check that your settings can be changed.";
inline constexpr std::string_view kGnomeKeybindingRemoveFailed =
    "Could not remove the shortcut from GNOME Settings. Check that your settings can be changed.";

// The shortcut string in GNOME's accelerator syntax: "Control+Alt+Space" becomes
// "<Control><Alt>space". None when the string does not parse.
std::optional<std::string> gnome_accelerator(std::string_view shortcut);

// The same combination, whatever the spelling ("<Primary><Alt>Space", "<Ctrl><Mod1>space").
bool same_gnome_accelerator(std::string_view a, std::string_view b);

// Whether XDG_CURRENT_DESKTOP names GNOME.
bool is_gnome_session();

// Both schemas are installed, so custom shortcuts can be written.
bool gnome_keybindings_available();

// Our entry is in GNOME's list of custom shortcuts.
bool gnome_keybinding_present();

// Writes our entry (name, command, binding) and adds its path to the list once. Writing
// it again with the same values changes nothing.
Status write_gnome_keybinding(const std::string& command, const std::string& accelerator);

// Takes our entry out of GNOME's list and clears its keys; every other entry stays as
// found. Nothing to do when it is not there.
Status remove_gnome_keybinding();

// The name of another custom shortcut bound to the same combination, if any. GNOME says
// nothing of such a conflict outside its own log, and runs only one of the two.
std::optional<std::string> conflicting_gnome_keybinding(const std::string& accelerator);

}  // namespace talvira

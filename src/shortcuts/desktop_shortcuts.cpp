/*
 * Works out how a global shortcut can reach the app on Wayland: through the desktop portal,
 * GNOME's own keybinding list, or a command the user binds. check_wayland_shortcuts collects the
 * facts on the blocking pool, lets choose_wayland_shortcuts decide, stores the kind in an atomic
 * and merges the description into the shortcut state. The kind starts as Unknown, and
 * portal_cannot_bind can switch it to GNOME. wayland_shortcut_facts builds that description from
 * the stored kind, but an entry already in GNOME's list overrides it.
 */
#include "shortcuts/desktop_shortcuts.h"

#include <gio/gio.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include "core/glib_ref.h"
#include "output/delivery.h"
#include "portal/portal_bus.h"
#include "shortcuts/gnome_keybinding.h"
#include "shortcuts/shortcut_presses.h"
#include "spine/running_program.h"

namespace talvira {
namespace {

// Applies to each call. On GNOME the check makes two in a row, so silent services can hold it up
// for about 20 seconds.
constexpr int kPortalCheckLimitMs = 10'000;

std::atomic<WaylandShortcuts> detected{WaylandShortcuts::Unknown};
// Set once and not cleared here, so later checks on GNOME keep away from the portal too.
std::atomic<bool> portal_failed{false};
std::mutex program_mutex;
std::filesystem::path configured_program;

// Makes a path fit for a shell command line. /usr/bin/talvira-desktop-remote stays as it is, while
// a path with a space, such as /opt/my apps/remote, comes back in quotes. An empty path is not
// plain and is quoted as well.
std::string quoted(const std::filesystem::path& path) {
  std::string text = path.string();
  bool plain = !text.empty();
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._+,:@-", c))) plain = false;
  if (plain) return text;
  return GCharsRef<>(g_shell_quote(text.c_str())).get();
}

}  // namespace

WaylandShortcuts wayland_shortcuts() { return detected.load(); }
void set_wayland_shortcuts(WaylandShortcuts kind) { detected = kind; }

void portal_cannot_bind() {
  // A later check overwrites the kind, so the failure is remembered separately for
  // choose_wayland_shortcuts to weigh.
  portal_failed = true;
  detected = WaylandShortcuts::Gnome;
}

void set_remote_program(std::filesystem::path program) {
  std::lock_guard lock(program_mutex);
  configured_program = std::move(program);
}

std::filesystem::path remote_program() {
  std::lock_guard lock(program_mutex);
  // An empty path means none is configured, and the program is then expected beside the running
  // one.
  if (!configured_program.empty()) return configured_program;
  return running_program().parent_path() / "talvira-desktop-remote";
}

std::string press_command() { return quoted(remote_program()) + " --press"; }
std::string toggle_command() { return quoted(remote_program()) + " --toggle"; }

bool portal_offers_global_shortcuts() {
  auto bus = portal::open_private_session_bus();
  if (!bus) return false;
  // Reading the version property shows whether the portal implements the interface. An error reply
  // and a timeout both give null and count as not offered.
  const GVariantRef reply(g_dbus_connection_call_sync(
      *bus, portal::kBusName, portal::kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kPortalCheckLimitMs, nullptr, nullptr));
  g_dbus_connection_close_sync(*bus, nullptr, nullptr);
  g_object_unref(*bus);
  return reply != nullptr;
}

std::optional<int> gnome_major_version(std::string_view version) {
  int major = 0;
  std::size_t digits = 0;
  // Reads at most four digits, so the number cannot overflow. "48.1" gives 48 and "3.38" gives 3;
  // "48beta" and "12345" give nothing, because the digits must be followed by a dot or the end.
  for (; digits < version.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(version[digits])); ++digits)
    major = major * 10 + (version[digits] - '0');
  if (digits == 0 || (digits < version.size() && version[digits] != '.')) return std::nullopt;
  return major;
}

std::optional<int> gnome_shell_major_version() {
  auto bus = portal::open_private_session_bus();
  if (!bus) return std::nullopt;
  const GVariantRef reply(
      g_dbus_connection_call_sync(*bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.gnome.Shell", "ShellVersion"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, kPortalCheckLimitMs, nullptr, nullptr));
  g_dbus_connection_close_sync(*bus, nullptr, nullptr);
  g_object_unref(*bus);
  if (!reply) return std::nullopt;
  // The reply is a tuple holding a variant, so two layers come off before the string; its type is
  // checked because the property could hold anything.
  const GVariantRef value(g_variant_get_child_value(reply.get(), 0));
  const GVariantRef text(g_variant_get_variant(value.get()));
  if (!g_variant_is_of_type(text.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return gnome_major_version(g_variant_get_string(text.get(), nullptr));
}

WaylandShortcuts choose_wayland_shortcuts(const ShortcutRouteFacts& facts) {
  constexpr int kFirstGnomeWithGlobalShortcuts = 48;
  // Comes before the portal test: shell 47 gives Gnome even when the portal answers. An unknown
  // shell version falls through, and the portal's answer decides.
  if (facts.gnome && facts.shell && *facts.shell < kFirstGnomeWithGlobalShortcuts) return WaylandShortcuts::Gnome;
  // A failed bind counts only on GNOME, which has its keybinding list to fall back on.
  if (facts.portal && !(facts.gnome && facts.portal_failed)) return WaylandShortcuts::Portal;
  return facts.gnome ? WaylandShortcuts::Gnome : WaylandShortcuts::Command;
}

json wayland_shortcut_facts() {
  json facts = json::object();
  WaylandShortcuts kind = wayland_shortcuts();
  const bool gnome = is_gnome_session() && gnome_keybindings_available();
  // Our entry in GNOME's list decides, whatever the portal offers: the user chose it.
  const bool added = gnome && gnome_keybinding_present();
  // Changes only the local copy, so the detected kind applies again once the entry is removed.
  if (added) kind = WaylandShortcuts::Gnome;
  switch (kind) {
    case WaylandShortcuts::Unknown:
      // Leaves the object empty, so merging it into the state changes nothing.
      break;
    case WaylandShortcuts::Portal:
      facts["desktop"] = "portal";
      break;
    case WaylandShortcuts::Gnome:
      facts["desktop"] = "gnome";
      facts["command"] = press_command();
      facts["key_repeat"] = gnome_key_repeat().enabled;
      facts["added"] = added;
      break;
    case WaylandShortcuts::Command:
      facts["desktop"] = "command";
      facts["command"] = toggle_command();
      break;
  }
  return facts;
}

void check_wayland_shortcuts(App& app) {
  if (!is_wayland_session()) return;
  // Captures nothing and takes the app as a parameter: the lambda is gone when this function
  // returns, while the coroutine may still be waiting.
  auto task = [](App& app) -> Task<void> {
    auto ask = [] {
      ShortcutRouteFacts facts;
      facts.gnome = is_gnome_session() && gnome_keybindings_available();
      facts.portal = portal_offers_global_shortcuts();
      if (facts.gnome) facts.shell = gnome_shell_major_version();
      return facts;
    };
    ShortcutRouteFacts facts = co_await app.runtime().run_blocking(std::move(ask));
    // Read after the wait, so a bind that failed while the check ran is still taken into account.
    facts.portal_failed = portal_failed.load();
    set_wayland_shortcuts(choose_wayland_shortcuts(facts));
    const json state_facts = wayland_shortcut_facts();
    AppState& s = app.state();
    s.shortcut.with([&](json& current) {
      // Copied key by key, so the state's other fields survive.
      for (const auto& [key, value] : state_facts.items()) current[key] = value;
      app.emit("shortcut-state", current);
    });
  };
  app.spawn(task(app));
}

}  // namespace talvira

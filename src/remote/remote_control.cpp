#include "remote/remote_control.h"

#include <gio/gio.h>

#include <memory>

namespace talvira::remote {
namespace {

constexpr const char* kBusName = "com.talvira.desktop";
constexpr const char* kObjectPath = "/com/talvira/desktop";
// Long enough for a start of the app through the bus (the web engine loads first).
constexpr int kCallLimitMs = 60'000;

struct BusUnref {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};

bool name_has_owner(GDBusConnection* bus, GError** error) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBusName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool means_not_running(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

Outcome failed(GError* error) {
  Outcome out{Delivery::Failed, error && error->message ? error->message : "unknown error"};
  if (error) g_error_free(error);
  return out;
}

}  // namespace

Outcome send_request(Request request, StartApp start) {
  GError* error = nullptr;
  // A connection of its own: nothing else in this process uses the bus.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return failed(error);
  std::unique_ptr<GDBusConnection, BusUnref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_free(address);
  if (!bus) return failed(error);

  if (start == StartApp::No) {
    const bool owned = name_has_owner(bus.get(), &error);
    if (error) return failed(error);
    if (!owned) return {Delivery::NotRunning, {}};
  }

  // org.gtk.Actions.Activate(name, parameter, platform data): what GApplication exports.
  const std::string action(action_name(request));
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), kBusName, kObjectPath, "org.gtk.Actions", "Activate",
      g_variant_new("(s@av@a{sv})", action.c_str(), g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      G_VARIANT_TYPE("()"), start == StartApp::Yes ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallLimitMs, nullptr, &error);
  if (!reply) {
    if (means_not_running(error)) {
      g_error_free(error);
      return {Delivery::NotRunning, {}};
    }
    return failed(error);
  }
  g_variant_unref(reply);
  return {Delivery::Delivered, {}};
}

}  // namespace talvira::remote

#include "support/fake_remote_desktop.h"

#include <gio/gio.h>

#include <stdexcept>

namespace talvira::testing {

void FakeRemoteDesktop::spoof_closed(const std::string& destination, const std::string& session) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) throw std::runtime_error("no session bus");
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) throw std::runtime_error("no session bus");
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
  g_dbus_connection_emit_signal(connection, destination.c_str(), session.c_str(), "org.freedesktop.portal.Session",
                                "Closed", g_variant_new("(a{sv})", &details), nullptr);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace talvira::testing

/*
 * Sends a forged Closed signal for a portal session over a short-lived bus connection of its own,
 * so that its sender differs from the portal.
 */
#include "support/fake_remote_desktop.h"

#include <gio/gio.h>

#include <stdexcept>

#include "portal/portal_bus.h"

namespace talvira::testing {

void FakeRemoteDesktop::spoof_closed(const std::string& destination, const std::string& session) {
  auto opened = portal::open_private_session_bus();
  if (!opened) throw std::runtime_error("no session bus: " + opened.error());
  GDBusConnection* connection = *opened;
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
  // The session handle is itself the object path the signal is emitted from.
  g_dbus_connection_emit_signal(connection, destination.c_str(), session.c_str(), "org.freedesktop.portal.Session",
                                "Closed", g_variant_new("(a{sv})", &details), nullptr);
  // Flushed first, because closing may drop messages still queued.
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace talvira::testing

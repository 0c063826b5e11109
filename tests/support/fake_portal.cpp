#include "support/fake_portal.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/python_helper.h"

namespace talvira::testing {
namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kControlPath = "/com/talvira/test/portal";
constexpr const char* kControlInterface = "com.talvira.test.PortalControl";

}  // namespace

FakePortal::FakePortal() {
  pid_ = start_python_helper("fake_portal.py", {}, "stand-in portal");
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    // Opens a private connection, so closing it in the destructor leaves GLib's shared session
    // connection alone.
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (!connection_) {
    if (error) g_error_free(error);
    throw std::runtime_error("no session bus for the portal controls");
  }
}

FakePortal::~FakePortal() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (pid_ > 0) end_helper_process(pid_);
}

// Packs the arguments into one tuple, so an empty list becomes a call without arguments. Throws
// when the call fails or gets no answer within 10 seconds. A reply that isn't a single string
// gives a null JSON value, which is what the setters ignore.
json FakePortal::control(const char* method, const std::vector<std::string>& args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Activate, Deactivate and CloseSession take the session handle as an object path.
    bool path = i == 0 && (std::string_view(method) == "Activate" || std::string_view(method) == "Deactivate" ||
                           std::string_view(method) == "CloseSession");
    g_variant_builder_add_value(
        &builder, path ? g_variant_new_object_path(args[i].c_str()) : g_variant_new_string(args[i].c_str()));
  }
  GError* error = nullptr;
  // The call takes over the floating tuple from the builder, so only the reply has to be released
  // here.
  GVariant* reply = g_dbus_connection_call_sync(connection_, kBusName, kControlPath, kControlInterface, method,
                                                g_variant_builder_end(&builder), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 10'000, nullptr, &error);
  if (!reply) {
    std::string message = error ? error->message : "no reply";
    if (error) g_error_free(error);
    throw std::runtime_error(std::string("portal control ") + method + ": " + message);
  }
  json out;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    // The text belongs to the reply, so it is parsed before the reply is released.
    out = json::parse(text);
  }
  g_variant_unref(reply);
  return out;
}

void FakePortal::set_create_mode(const std::string& mode) { control("SetCreateMode", {mode}); }
void FakePortal::set_bind_mode(const std::string& mode) { control("SetBindMode", {mode}); }
void FakePortal::set_trigger(const std::string& description) { control("SetTrigger", {description}); }
void FakePortal::answer_held(const std::string& mode) { control("AnswerHeld", {mode}); }
void FakePortal::activate(const std::string& session, const std::string& id) { control("Activate", {session, id}); }
void FakePortal::deactivate(const std::string& session, const std::string& id) { control("Deactivate", {session, id}); }
void FakePortal::close_session(const std::string& session) { control("CloseSession", {session}); }

void FakePortal::vanish() {
  control("Vanish");
  int status = 0;
  // Blocks until the child has exited by itself. With pid_ cleared, the destructor won't try to
  // end it again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

json FakePortal::calls() { return control("Calls"); }

std::vector<json> FakePortal::calls_named(const std::string& method) {
  std::vector<json> out;
  for (const json& call : calls())
    if (call.value("method", "") == method) out.push_back(call);
  return out;
}

std::vector<std::string> FakePortal::sessions() { return control("Sessions").get<std::vector<std::string>>(); }

// The bus stamps the signal with this connection's unique name, so a receiver that checks the
// sender can tell it from one sent by the portal process. The path, interface and argument types
// match the real signal, with a zero timestamp and no options. The session must be a valid object
// path.
void FakePortal::spoof_signal(const std::string& destination, const std::string& member, const std::string& session,
                              const std::string& id) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_dbus_connection_emit_signal(
      connection_, destination.c_str(), "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
      member.c_str(), g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64{0}, &options), nullptr);
  // Emitting only queues the message; the flush makes sure it has been written out before the test
  // goes on.
  g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace talvira::testing

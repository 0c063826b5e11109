#include "remote/remote_control.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/glib_ref.h"

namespace talvira::remote {
namespace {

constexpr const char* kBusName = "com.talvira.desktop";
constexpr const char* kStartingName = "com.talvira.desktop.Starting";
constexpr const char* kObjectPath = "/com/talvira/desktop";
// Long enough for a start of the app through the bus (the web engine loads first).
constexpr int kCallLimitMs = 60'000;

// A start of the app found under way is waited for this long (GTK, the web engine and the
// registration on a loaded machine), a start only beginning is looked for this long.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kBeginningLimit = std::chrono::seconds(1);
constexpr auto kLookEvery = std::chrono::milliseconds(20);

bool name_has_owner(GDBusConnection* bus, GError** error, const char* name = kBusName) {
  const GVariantRef reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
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

GObjectRef<GDBusConnection> connect(GError** error) {
  const GCharsRef<> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error));
  if (!address) return nullptr;
  return GObjectRef<GDBusConnection>(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
}

enum class Found { App, Nothing };

// Whether the app owns its name, waiting for a start under way to end; see StartUnderWay.
Found wait_for_app(GDBusConnection* bus, StartUnderWay under_way, GError** error) {
  if (under_way == StartUnderWay::Ignore) return name_has_owner(bus, error) ? Found::App : Found::Nothing;
  const bool look_first = under_way == StartUnderWay::LookForAndWait;
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  bool starting_seen = false;
  for (;;) {
    if (name_has_owner(bus, error)) return Found::App;
    if (*error) return Found::Nothing;
    const bool starting = name_has_owner(bus, error, kStartingName);
    if (*error) return Found::Nothing;
    const auto waited = Clock::now() - began;
    if (starting) {
      starting_seen = true;
    } else if (starting_seen || !look_first || waited >= kBeginningLimit) {
      // The start ended: a last look, as it may have owned the app's name just before.
      return name_has_owner(bus, error) ? Found::App : Found::Nothing;
    }
    if (waited >= kStartLimit) return Found::Nothing;
    std::this_thread::sleep_for(kLookEvery);
  }
}

}  // namespace

struct StartClaim::Bus {
  GObjectRef<GDBusConnection> connection;
};

std::unique_ptr<StartClaim> StartClaim::take() {
  GError* error = nullptr;
  auto bus = connect(&error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  // DBUS_NAME_FLAG_DO_NOT_QUEUE (4): a name someone else holds is not waited for.
  const GVariantRef reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kStartingName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  if (!reply) {
    g_clear_error(&error);
    return nullptr;
  }
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER (1)
  if (answer != 1) return nullptr;
  return std::unique_ptr<StartClaim>(new StartClaim(std::make_unique<Bus>(Bus{std::move(bus)})));
}

StartClaim::StartClaim(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}

StartClaim::~StartClaim() {
  // Closing the connection releases the name; flushed first so the release is seen at once.
  g_dbus_connection_close_sync(bus_->connection.get(), nullptr, nullptr);
}

namespace {

// The lock file in the user's runtime folder; empty without one.
std::string start_lock_path() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return {};
  return GCharsRef<>(g_build_filename(runtime, "talvira-desktop-start.lock", nullptr)).get();
}

}  // namespace

int hold_start_lock() {
  const std::string path = start_lock_path();
  if (path.empty()) return -1;
  // Without O_CLOEXEC: the descriptor, and with it the lock, survives the exec of the app.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  const auto began = std::chrono::steady_clock::now();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() - began >= kStartLimit) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(kLookEvery);
  }
  return fd;
}

void release_passed_start_lock() {
  const char* value = g_getenv(kStartLockVariable);
  if (!value) return;
  gchar* end = nullptr;
  const gint64 fd = g_ascii_strtoll(value, &end, 10);
  g_unsetenv(kStartLockVariable);
  if (!end || *end != '\0' || fd <= 2 || fd >= 1024) return;
  // Only the lock file itself is let go: a stray value must not close another descriptor.
  const std::string path = start_lock_path();
  struct stat passed {
  }, file{};
  if (path.empty() || ::fstat(static_cast<int>(fd), &passed) != 0 || ::stat(path.c_str(), &file) != 0) return;
  if (passed.st_dev == file.st_dev && passed.st_ino == file.st_ino) ::close(static_cast<int>(fd));
}

std::optional<std::int64_t> process_start_time() {
  // Field 22 of /proc/self/stat, counted after the command name's closing parenthesis
  // (which may itself hold spaces and parentheses).
  gchar* text = nullptr;
  if (!g_file_get_contents("/proc/self/stat", &text, nullptr, nullptr)) return std::nullopt;
  const std::string stat(GCharsRef<>(text).get());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  gchar** fields = g_strsplit(stat.c_str() + close + 2, " ", 0);
  std::optional<std::int64_t> out;
  const long ticks = sysconf(_SC_CLK_TCK);
  if (fields && g_strv_length(fields) > 19 && ticks > 0) {
    const std::int64_t start = g_ascii_strtoll(fields[19], nullptr, 10);  // field 22: starttime
    if (start > 0) out = start * (1'000'000 / ticks);
  }
  g_strfreev(fields);
  return out;
}

Outcome send_request(Request request, StartApp start, StartUnderWay under_way, std::optional<std::int64_t> pressed_at) {
  GError* error = nullptr;
  // A connection of its own: nothing else in this process uses the bus.
  auto bus = connect(&error);
  if (!bus) return failed(error);

  // org.gtk.Actions.Activate(name, parameter, platform data): what GApplication exports.
  const bool timed = request == Request::Press && pressed_at;
  const std::string action(timed ? kTimedPressAction : action_name(request));
  auto activate = [&](GDBusCallFlags flags) {
    GVariant* parameter = timed ? g_variant_new_variant(g_variant_new_int64(*pressed_at)) : nullptr;
    return g_dbus_connection_call_sync(
        bus.get(), kBusName, kObjectPath, "org.gtk.Actions", "Activate",
        g_variant_new("(s@av@a{sv})", action.c_str(),
                      g_variant_new_array(G_VARIANT_TYPE_VARIANT, parameter ? &parameter : nullptr, parameter ? 1 : 0),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        G_VARIANT_TYPE("()"), flags, kCallLimitMs, nullptr, &error);
  };
  // The running app, asked at once: the press command runs on every auto-repeat, so the
  // usual case costs one call.
  GVariant* reply = activate(G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (!reply && means_not_running(error)) {
    g_clear_error(&error);
    const Found found = wait_for_app(bus.get(), under_way, &error);
    if (error) return failed(error);
    if (found == Found::Nothing && start == StartApp::No) return {Delivery::NotRunning, {}};
    reply = activate(found == Found::Nothing ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START);
  }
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

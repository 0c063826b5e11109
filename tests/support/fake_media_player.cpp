/*
 * Runs a media player as a Python child process and steers it in two ways. Status changes and the
 * call log go through control(), a blocking D-Bus call on a connection of its own, while hanging,
 * waking and quitting are signals sent to the process. A stopped process can't answer, so wake()
 * has to come before the next control call.
 */
#include "support/fake_media_player.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "core/json.h"
#include "support/python_helper.h"

namespace talvira::testing {
namespace {

constexpr const char* kControlPath = "/com/talvira/test/player";
constexpr const char* kControlInterface = "com.talvira.test.MediaPlayerControl";

}  // namespace

FakeMediaPlayer::FakeMediaPlayer(const std::string& name, const std::string& status)
    : bus_name_("org.mpris.MediaPlayer2." + name) {
  pid_ = start_python_helper("fake_media_player.py", {name, status}, "stand-in media player");
  GErrorRef error;
  const GCharsRef<> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, out_arg(error)));
  if (address) {
    // A connection of its own, not GLib's shared one, so the destructor can close it without
    // cutting off other users of the session bus.
    connection_ = take_gobject(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out_arg(error)));
  }
  if (!connection_) {
    // The destructor doesn't run when a constructor throws, so the child has to be ended here.
    end_helper_process(pid_);
    throw std::runtime_error("no session bus for the media player's controls");
  }
}

FakeMediaPlayer::~FakeMediaPlayer() {
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  if (pid_ > 0) end_helper_process(pid_);
}

std::string FakeMediaPlayer::control(const char* method, const char* argument) {
  GErrorRef error;
  const GVariantRef reply(
      g_dbus_connection_call_sync(connection_.get(), bus_name_.c_str(), kControlPath, kControlInterface, method,
                                  argument ? g_variant_new("(s)", argument) : nullptr, nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10'000, nullptr, out_arg(error)));
  if (!reply) {
    throw std::runtime_error(std::string("media player control ") + method + ": " +
                             (error ? error->message : "no reply"));
  }
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(s)"))) return "";
  const char* text = nullptr;
  // "&s" borrows the text from the reply; the returned string copies it before the reply is
  // released.
  g_variant_get(reply.get(), "(&s)", &text);
  return text;
}

void FakeMediaPlayer::set_status(const std::string& status) { control("SetStatus", status.c_str()); }

std::string FakeMediaPlayer::status() { return control("Status"); }

std::vector<std::string> FakeMediaPlayer::calls() {
  std::vector<std::string> out;
  for (const json& call : json::parse(control("Calls"))) out.push_back(call.value("method", ""));
  return out;
}

void FakeMediaPlayer::hang() { kill(pid_, SIGSTOP); }

void FakeMediaPlayer::wake() { kill(pid_, SIGCONT); }

void FakeMediaPlayer::vanish() {
  kill(pid_, SIGKILL);
  // Reaps the child. Clearing pid_ then keeps the destructor from ending a process that is already
  // gone.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace talvira::testing

#include "support/fake_media_player.h"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "core/json.h"

extern char** environ;

namespace talvira::testing {
namespace {

constexpr const char* kControlPath = "/com/talvira/test/player";
constexpr const char* kControlInterface = "com.talvira.test.MediaPlayerControl";
// Debian's interpreter, which has python3-gi (a python3 earlier on PATH may not).
constexpr const char* kPython = "/usr/bin/python3";

std::filesystem::path script_path() { return std::filesystem::path(__FILE__).parent_path() / "fake_media_player.py"; }

// Reads the child's standard output until it says "ready"; false at the deadline or EOF.
bool wait_ready(int fd, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  std::string seen;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("ready\n") != std::string::npos) return true;
  }
  return false;
}

void end_process(pid_t pid) {
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) != 0) return;
    usleep(20'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace

FakeMediaPlayer::FakeMediaPlayer(const std::string& name, const std::string& status)
    : bus_name_("org.mpris.MediaPlayer2." + name) {
  if (!std::getenv("TALVIRA_TEST_ENV")) throw std::runtime_error("run this suite through scripts/test-env");
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = script_path().string();
  std::string name_arg = name, status_arg = status;
  char* argv[] = {const_cast<char*>(kPython), script.data(), name_arg.data(), status_arg.data(), nullptr};
  int spawned = posix_spawn(&pid_, kPython, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("could not start the stand-in media player");
  }
  bool ready = wait_ready(out[0], std::chrono::seconds(20));
  close(out[0]);
  if (!ready) {
    end_process(pid_);
    throw std::runtime_error("the stand-in media player did not come up");
  }
  GErrorRef error;
  const GCharsRef<> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, out_arg(error)));
  if (address) {
    connection_ = take_gobject(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out_arg(error)));
  }
  if (!connection_) {
    end_process(pid_);
    throw std::runtime_error("no session bus for the media player's controls");
  }
}

FakeMediaPlayer::~FakeMediaPlayer() {
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  if (pid_ > 0) end_process(pid_);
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
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace talvira::testing

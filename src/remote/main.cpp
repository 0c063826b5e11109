// talvira-desktop-remote: asks the running Talvira to start, stop, toggle or cancel a
// dictation, or passes on one press of the desktop's own key binding. This is what a
// desktop's keyboard settings run, on every press and every auto-repeat, so it links
// only GIO and does one bus call.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "remote/remote_control.h"

namespace {

using talvira::remote::Request;

constexpr const char* kUsage =
    "Usage: talvira-desktop-remote OPTION\n"
    "Asks the running Talvira to act on a dictation. Bind it to a key in your desktop's\n"
    "keyboard settings; with no Talvira running, --start, --toggle and --press start it.\n"
    "\n"
    "  --start    start a dictation (nothing when one runs)\n"
    "  --stop     stop the dictation and transcribe it\n"
    "  --toggle   start a dictation, or stop the one that runs\n"
    "  --cancel   abandon the dictation\n"
    "  --press    one press of the dictation shortcut, as the desktop's key binding sends it\n"
    "             (auto-repeats of a held key are recognised; \"hold\" mode records while held)\n"
    "  -h, --help show this help and exit\n";

// The app beside this program, for a build or an installation without the bus's
// service file: it starts in the tray and begins the dictation itself. `lock` (see
// hold_start_lock) goes with it.
int start_app_beside(Request request, int lock) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  std::string program(self, static_cast<std::size_t>(length));
  program.erase(program.rfind('/') + 1);
  program += "talvira-desktop";
  // A press with nothing running is the first press of a hold, which starts.
  const std::string option(request == Request::Press ? "--start" : talvira::remote::option_name(request));
  char* argv[] = {program.data(), const_cast<char*>(option.c_str()), nullptr};
  if (lock >= 0) setenv(talvira::remote::kStartLockVariable, std::to_string(lock).c_str(), 1);
  execv(program.c_str(), argv);
  std::fprintf(stderr, "talvira-desktop-remote: could not start %s\n", program.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "--help" || arg == "-h") {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const auto request = talvira::remote::request_for_option(arg);
  if (!request) {
    std::fputs(
        "talvira-desktop-remote: give exactly one of --start, --stop, --toggle, --cancel, --press "
        "(try 'talvira-desktop-remote --help')\n",
        stderr);
    return 2;
  }
  using talvira::remote::Delivery;
  using talvira::remote::StartApp;
  const bool may_start = talvira::remote::starts_app(*request);
  // A stop or cancel sent while the app starts (a quick tap of a press/release pair bound
  // to --start and --stop) waits for it.
  const auto pressed_at =
      *request == talvira::remote::Request::Press ? talvira::remote::process_start_time() : std::nullopt;
  const auto outcome = talvira::remote::send_request(
      *request, may_start ? StartApp::Yes : StartApp::No,
      may_start ? talvira::remote::StartUnderWay::WaitFor : talvira::remote::StartUnderWay::LookForAndWait, pressed_at);
  switch (outcome.delivery) {
    case Delivery::Delivered:
      return 0;
    case Delivery::NotRunning:
      if (may_start) {
        // Another sender may have started it meanwhile: asked again under the lock, and
        // started only when still nothing runs.
        const int lock = talvira::remote::hold_start_lock();
        const auto again = lock >= 0 ? talvira::remote::send_request(
                                           *request, StartApp::Yes, talvira::remote::StartUnderWay::WaitFor, pressed_at)
                                     : outcome;
        if (again.delivery == Delivery::Delivered) return 0;
        if (again.delivery == Delivery::NotRunning) return start_app_beside(*request, lock);
        std::fprintf(stderr, "talvira-desktop-remote: %s\n", again.error.c_str());
        return 1;
      }
      std::fprintf(stderr, "%s\n", std::string(talvira::remote::kNotRunning).c_str());
      return 1;
    case Delivery::Failed:
      break;
  }
  std::fprintf(stderr, "talvira-desktop-remote: %s\n", outcome.error.c_str());
  return 1;
}

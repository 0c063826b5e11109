#pragma once
// Sending one request to the running app over the session bus. Links only GIO: the
// desktop runs the press command on every key press and auto-repeat, so it must start
// and end in a few milliseconds.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "remote/request.h"

namespace talvira::remote {

// Whether the bus may start the app (D-Bus activation) when no instance runs.
enum class StartApp { No, Yes };

enum class Delivery {
  Delivered,   // the app answered the call: it has the request
  NotRunning,  // no instance, and none was started
  Failed,      // no session bus, or the app refused the call; `error` says why
};

struct Outcome {
  Delivery delivery = Delivery::Failed;
  std::string error;
};

// What a sender does about a start of the app that is under way (see StartClaim).
enum class StartUnderWay {
  WaitFor,         // waits for it, up to 30 s
  LookForAndWait,  // and, finding none, looks for one that is only beginning, for a second
  Ignore,          // this process is that start: only a running app counts
};

// Activates the request's action on the app and waits for its answer. With StartApp::Yes
// a missing app is started by the bus from its service file, and the request reaches it
// once it runs; NotRunning then means no service file is installed.
// A press is sent with `pressed_at` (see kTimedPressAction) when given.
Outcome send_request(Request request, StartApp start, StartUnderWay under_way,
                     std::optional<std::int64_t> pressed_at = std::nullopt);

// When this process was started (CLOCK_BOOTTIME, microseconds, to the kernel's 10 ms tick):
// for the press command, the moment the desktop ran it. None when /proc cannot tell.
std::optional<std::int64_t> process_start_time();

// Held by the sender that starts the app beside it (a build or an installation without the
// bus's service file), and passed on to the app it becomes: the presses of a held key run
// the sender 30 times a second, and with no app running only one of them may start it.
// Waits up to 30 s for another sender's start; -1 without a runtime folder or a lock.
int hold_start_lock();
// The name of the environment variable that passes the held lock's descriptor to the app.
inline constexpr const char* kStartLockVariable = "TALVIRA_START_LOCK_FD";
// In the app: lets go of the lock a sender passed on, once this launch claimed its start or
// found another's (a sender then finds the start under way and waits for it).
void release_passed_start_lock();

// A start of the app under way. The launch that is to become the app holds the bus name
// "com.talvira.desktop.Starting" from its first moments until the app owns its own name
// (GTK and the web engine start in between), so a request sent meanwhile waits for it
// instead of finding nothing. The bus releases the name if the process ends.
class StartClaim {
 public:
  // Claims the start; null when another launch holds it or there is no session bus.
  static std::unique_ptr<StartClaim> take();
  ~StartClaim();
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;

 private:
  struct Bus;
  explicit StartClaim(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
};

}  // namespace talvira::remote

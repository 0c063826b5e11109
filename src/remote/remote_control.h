#pragma once
// Sending one request to the running app over the session bus. Links only GIO: the
// desktop runs the press command on every key press and auto-repeat, so it must start
// and end in a few milliseconds.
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

// Activates the request's action on the app and waits for its answer. With StartApp::Yes
// a missing app is started by the bus from its service file, and the request reaches it
// once it runs; NotRunning then means no service file is installed.
Outcome send_request(Request request, StartApp start);

}  // namespace talvira::remote

#pragma once
// Requests from other programs (the command line of a later launch, talvira-desktop-remote,
// `gapplication action`, the menu entry's action, a desktop's key binding), which reach
// the app as application actions on the main thread.
//
// Lives on the main thread from before the application registers on the bus until the
// event loop ends. Requests that arrive before the stored sign-in has been read wait for
// it, so a launch that asks for a dictation starts it signed in.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "remote/request.h"
#include "shortcuts/shortcut_presses.h"
#include "spine/app.h"

namespace talvira {

class RemoteRequests {
 public:
  explicit RemoteRequests(App& app, ShortcutPresses::ReadKeyRepeat read_key_repeat = gnome_key_repeat);

  // One request; a press may carry when the desktop ran its command (CLOCK_BOOTTIME,
  // microseconds). Main thread.
  void handle(remote::Request request, std::optional<std::int64_t> pressed_at = std::nullopt);
  // The sign-in has been read: the requests held until now run, in order. Main thread.
  void ready();

 private:
  void run(remote::Request request, std::optional<std::int64_t> pressed_at);

  App& app_;
  ShortcutPresses presses_;
  bool ready_ = false;
  std::vector<std::pair<remote::Request, std::optional<std::int64_t>>> held_;
};

}  // namespace talvira

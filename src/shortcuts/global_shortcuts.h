#pragma once
// The desktop's global-shortcut facility on X11: register one combination with a handler
// for its presses and releases, and release everything this application registered.
// The GTK entry point switches the X11 provider on for X11 sessions; until a facility is
// installed, registering fails and releasing has nothing to do.
#include <chrono>
#include <functional>
#include <memory>

#include "core/result.h"
#include "spine/shortcut.h"

namespace talvira {

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // `on_key` gets true for a press and false for a release, one of each per time the
  // combination goes down and up, on a thread of the facility's choosing.
  virtual Status register_shortcut(const Shortcut& shortcut, std::function<void(bool pressed)> on_key) = 0;
  virtual Status unregister_all() = 0;
};

// The installed facility, or nothing. Installing replaces (and so stops) the previous one.
std::shared_ptr<GlobalShortcuts> global_shortcuts();
void install_global_shortcuts(std::shared_ptr<GlobalShortcuts> facility);

// The X11 provider: its own thread and X connection, grabbing on the root window.
// Nothing when the X server cannot be reached. A request its thread has not answered
// within `answer_limit` fails and is withdrawn: it never takes effect later.
std::shared_ptr<GlobalShortcuts> start_x11_shortcuts(std::chrono::milliseconds answer_limit = std::chrono::seconds(5));

}  // namespace talvira

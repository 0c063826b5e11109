#include "output/x11_display.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <utility>

namespace talvira {
namespace {

std::mutex registry_mutex;
// Our open connections with the first error code seen on each since it was last taken.
std::map<Display*, int>* registry = nullptr;
XErrorHandler previous_handler = nullptr;

int record_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(registry_mutex);
    if (registry) {
      if (auto it = registry->find(display); it != registry->end()) {
        if (it->second == 0) it->second = error->error_code;
        return 0;
      }
    }
  }
  return previous_handler ? previous_handler(display, error) : 0;
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry = new std::map<Display*, int>();
    previous_handler = XSetErrorHandler(record_error);
  });
}

}  // namespace

std::unique_ptr<X11Display> X11Display::open() {
  install_handler_once();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  {
    std::lock_guard lock(registry_mutex);
    (*registry)[display] = 0;
  }
  return std::unique_ptr<X11Display>(new X11Display(display));
}

X11Display::~X11Display() {
  // Errors still in flight are collected first, so that none of ours reaches the previous
  // handler once the connection has left the registry.
  XSync(display_, False);
  {
    std::lock_guard lock(registry_mutex);
    registry->erase(display_);
  }
  XCloseDisplay(display_);
}

int X11Display::sync_and_take_error() {
  XSync(display_, False);
  std::lock_guard lock(registry_mutex);
  auto it = registry->find(display_);
  if (it == registry->end()) return 0;
  return std::exchange(it->second, 0);
}

}  // namespace talvira

/*
 * Asks the X server's root window for the active window's id over a connection opened for that one
 * call, and turns every failure into an empty result.
 */
#include "output/active_window.h"

#include <memory>

#include "output/delivery.h"
#include "output/x11_display.h"

// Xlib's macros (Status, None, Bool) clash with ordinary names, so it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace talvira {

std::optional<std::uint32_t> active_window_id() {
  if (is_wayland_session()) return std::nullopt;
  auto connection = X11Display::open();
  if (!connection) return std::nullopt;
  Display* display = connection->get();
  const int screen = DefaultScreen(display);
  if (screen < 0 || screen >= ScreenCount(display)) return std::nullopt;
  const Window root = RootWindow(display, screen);
  const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);

  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* raw = nullptr;
  // Offset 0 and length 1 count 32-bit units, so at most one window id is fetched.
  const int status =
      XGetWindowProperty(display, root, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &remaining, &raw);
  // Owns the buffer before the checks below, so each early return frees it; a null pointer skips
  // XFree.
  std::unique_ptr<unsigned char, int (*)(void*)> data(raw, XFree);
  if (connection->sync_and_take_error() != 0 || status != Success) return std::nullopt;
  // A missing property still returns Success, but with format 0 and no data, so it is caught here.
  if (format != 32 || count < 1 || !data) return std::nullopt;
  // Xlib hands 32-bit property values over as longs.
  const auto id = static_cast<std::uint32_t>(reinterpret_cast<const unsigned long*>(data.get())[0]);
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace talvira

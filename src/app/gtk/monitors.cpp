/*
 * Asks GDK where a window, the pointer or a point is and multiplies the logical coordinates by the
 * monitor's whole-number scale factor. The answer is empty when nothing matches.
 */
#include "app/gtk/monitors.h"

#include <algorithm>
#include <cstdint>

namespace talvira {
namespace {

Monitor to_physical(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  // Origin and size scale alike: a 1920x1080 area at x 1920 with scale 2 becomes 3840x2160 at x
  // 3840.
  return Monitor{area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
                 static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)};
}

}  // namespace

std::optional<Monitor> monitor_of_window(GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdk) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk);
  if (!monitor) return std::nullopt;
  return to_physical(monitor);
}

std::optional<Point> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // The same factor to_physical uses for this monitor, so the point can be compared with the areas
  // in monitor_at_point.
  int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  return Point{x * scale, y * scale};
}

std::optional<Monitor> monitor_at_point(Point point) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    Monitor m = to_physical(gdk_display_get_monitor(display, i));
    // Right and bottom edges are exclusive. The signed 64-bit size keeps sums negative left of the
    // origin: -1920 + 1280 gives -640 rather than wrapping as unsigned.
    if (point.x >= m.x && point.y >= m.y && point.x < m.x + static_cast<std::int64_t>(m.width) &&
        point.y < m.y + static_cast<std::int64_t>(m.height))
      return m;
  }
  return std::nullopt;
}

}  // namespace talvira

#pragma once
// Monitor geometry as GDK sees it, in physical pixels (GDK's own are logical). Main thread.
#include <gtk/gtk.h>

#include <optional>

#include "spine/shell.h"

namespace talvira {

// The monitor `window` is on; none while it is not realized.
std::optional<Monitor> monitor_of_window(GtkWindow* window);
std::optional<Point> pointer_position();
std::optional<Monitor> monitor_at_point(Point point);

}  // namespace talvira

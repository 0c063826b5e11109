/*
 * Copies GLib's random UUID text into a string and frees GLib's buffer.
 */
#include "core/uuid.h"

#include <glib.h>

#include <memory>

namespace talvira {

std::string uuid_v4() {
  std::unique_ptr<gchar, decltype(&g_free)> text(g_uuid_string_random(), g_free);
  return text.get();
}

}  // namespace talvira

#pragma once
// Which window the desktop considers active (X11, EWMH _NET_ACTIVE_WINDOW).
#include <cstdint>
#include <optional>

namespace talvira {

// Absent on Wayland, without an X server, or when no window is active. Each call opens its
// own connection and closes it before returning, so any thread may ask.
std::optional<std::uint32_t> active_window_id();

}  // namespace talvira

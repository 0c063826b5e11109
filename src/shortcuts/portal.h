#pragma once
// The portal shortcut session for Wayland desktops.
#include <cstdint>
#include <string>

#include "app/app.h"

namespace talvira {

// Starts the portal session for `shortcut` as a background task and returns at once; the
// session reports through the shortcut state and stops when `generation` is outdated.
void start_portal_session(App& app, std::string shortcut, std::uint64_t generation);

}  // namespace talvira

#pragma once
// Identifiers for telemetry events, dictations and history entries, from the secure
// generator: unlike GLib's, it is reseeded in a forked process, so two processes never draw
// the same id.
#include <string>

namespace talvira {

// A random version 4 UUID in lower case with hyphens (36 characters).
std::string uuid_v4();

}  // namespace talvira

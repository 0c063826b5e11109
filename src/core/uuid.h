#pragma once
// Identifiers for telemetry events and dictations. They name things and guard nothing, so
// GLib's generator serves (it is not a cryptographic one).
#include <string>

namespace talvira {

// A random version 4 UUID in lower case with hyphens (36 characters).
std::string uuid_v4();

}  // namespace talvira

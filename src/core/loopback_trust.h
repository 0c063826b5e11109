#pragma once
// Trust for a dictation service on this computer: the CA that the local service wrote into
// the user's own data folder is added to the built-in roots for connections to a loopback
// host (localhost, 127.0.0.1, ::1) and never for any other host.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvira {

// The CA file to trust for loopback hosts; set once at start-up, before any connection.
// Nothing set: only the built-in roots, for every host.
void set_loopback_ca_file(std::optional<std::filesystem::path> ca_file);

// "localhost", "127.0.0.1" and "::1" (with or without brackets), compared exactly.
bool is_loopback_host(std::string_view host);

// The address a connection to `host` goes to. The dictation service on this computer
// listens on 127.0.0.1 only, so "localhost" is reached there and never at whatever address
// the resolver names first: where that is ::1 (Debian's and Ubuntu's /etc/hosts), another
// account could listen on [::1] at the same port. Every other host is returned as it is.
std::string connect_address(std::string_view host);

// The PEM roots for a TLS connection to `host`: the built-in roots, plus the loopback CA
// when `host` is a loopback host and the CA file is the user's own and closed to changes by
// others (as is the folder holding it). Read at each call, so a CA the service made after
// the app started is trusted at once.
std::string trusted_roots_for_host(std::string_view host);

// The CA file set for loopback hosts when it cannot be used now (missing, not a CA, or open
// to changes by others); none when it can, or when none was set.
std::optional<std::filesystem::path> unusable_loopback_ca();

// Whether trusted_roots_for_host(host) adds anything to the built-in roots.
bool adds_loopback_ca(std::string_view host);

}  // namespace talvira

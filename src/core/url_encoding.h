#pragma once
// Percent-encoding for the sign-in's URLs, and what a URL's host names; shared with the
// local service.
#include <string>
#include <string_view>

namespace talvira {

// application/x-www-form-urlencoded: alphanumerics and "*-._" stay, a space is "+", every
// other byte is "%XX" in upper-case hex.
std::string form_encode(std::string_view text);

// True when `host` (as a parsed URL gives it, an IPv6 address in brackets) is this machine:
// a loopback address, or the name "localhost", which libcurl answers with a loopback
// address itself without asking the resolver. A name that merely starts like one
// ("127.example.com") is another machine.
bool names_this_computer(std::string host);

}  // namespace talvira

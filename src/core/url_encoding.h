#pragma once
// Percent-encoding for the sign-in's URLs, what a URL's host names and what a header value
// may hold; shared with the local service.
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

// True when `text` is one line of text for a request header: no control character of any
// kind (C0, DEL, C1 such as NEL) and no line or paragraph separator (U+2028, U+2029).
bool is_one_line(std::string_view text);

}  // namespace talvira

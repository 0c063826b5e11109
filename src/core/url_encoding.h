#pragma once
// Percent-encoding for the sign-in's URLs, shared with the local service.
#include <string>
#include <string_view>

namespace talvira {

// application/x-www-form-urlencoded: alphanumerics and "*-._" stay, a space is "+", every
// other byte is "%XX" in upper-case hex.
std::string form_encode(std::string_view text);

}  // namespace talvira

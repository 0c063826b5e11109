#pragma once
// The root certificates this program trusts for HTTPS and WSS, as PEM text: the Mozilla
// list from the build machine's ca-certificates, plus the development CA in dev builds.
// The system trust store is never read at run time.
#include <string_view>

namespace talvira {

std::string_view trusted_roots_pem();

}  // namespace talvira

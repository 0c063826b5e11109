#pragma once
// The loopback listener of one browser sign-in: serves one connection at a time until a
// request settles the sign-in. Lives on the runtime for the span of run_login.
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "auth/callback_request.h"
#include "core/result.h"
#include "core/runtime.h"

namespace talvira {

inline constexpr const char* kSignInCancelled = "Sign-in was cancelled. You can try again at any time.";

// The code of the first acceptable callback; fails with "Login callback failed." when
// accepting fails and with the cancelled sentence when the callback carries "error".
// Each connection gets one read of up to 8,192 bytes within 2 seconds.
Task<Result<std::string>> wait_for_callback(asio::ip::tcp::acceptor& listener, const CallbackExpectation& expected);

}  // namespace talvira

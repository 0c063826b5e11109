#pragma once
// Judging one request that reached the loopback sign-in listener. Pure: bytes in, a
// verdict out, so it can be tested as a table and fuzzed.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvira {

inline constexpr std::size_t kCallbackBufferSize = 8192;

struct CallbackVerdict {
  enum class Kind {
    Ignore,      // close the connection without an answer and keep waiting
    BadRequest,  // answer 400 and keep waiting
    Cancelled,   // answer with the cancelled page; the sign-in ends
    Code,        // answer with the connected page; the sign-in goes on with `code`
  };
  Kind kind = Kind::Ignore;
  std::string code;
  // Why a request was turned down; kept internal, never shown to the user.
  std::string reason;
};

struct CallbackExpectation {
  std::string_view listener_address;  // "127.0.0.1:<port>"
  std::string_view state;
  std::string_view issuer;  // api_base_url
};

// `bytes` is what one read of at most kCallbackBufferSize bytes delivered; a read that
// filled the whole buffer is ignored.
CallbackVerdict judge_callback_request(std::string_view bytes, const CallbackExpectation& expected);

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The answers written on the connection, byte for byte.
std::string callback_bad_request_answer();
std::string callback_connected_answer();
std::string callback_cancelled_answer();

}  // namespace talvira

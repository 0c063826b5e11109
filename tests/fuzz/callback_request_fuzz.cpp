// The loopback sign-in request parser (judge_callback_request) under any request bytes.
#include "auth/callback_request.h"
#include "fuzz_target.h"

namespace {

// Fixed expectations passed to every call, so only the request bytes vary between inputs.
constexpr std::string_view kState = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg";
constexpr std::string_view kIssuer = "https://localhost:47913";
constexpr std::string_view kAddress = "127.0.0.1:40123";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvira::CallbackVerdict;
  const std::string_view input = talvira::fuzz::as_text(data, size);
  CallbackVerdict v = talvira::judge_callback_request(input, {kAddress, kState, kIssuer});
  // A Code verdict carries 1 to 500 bytes; every other kind must leave the code empty.
  if (v.kind == CallbackVerdict::Kind::Code) FUZZ_CHECK(!v.code.empty() && v.code.size() <= 500);
  else FUZZ_CHECK(v.code.empty());
  // The bound is inclusive: an input of exactly kCallbackBufferSize bytes must already be ignored.
  if (input.size() >= talvira::kCallbackBufferSize) FUZZ_CHECK(v.kind == CallbackVerdict::Kind::Ignore);
  if (v.kind != CallbackVerdict::Kind::Ignore) {
    // Only leading white space may come before the method.
    std::size_t i = input.find_first_not_of(" \t\r\f\v");
    // For " \tGET /", i is 2. The npos test comes first because substr would throw on it. A line
    // feed is not skipped, so "\nGET" must be ignored.
    FUZZ_CHECK(i != std::string_view::npos && input.substr(i, 3) == "GET");
  }
  return 0;
}

// The check of the service's "stream_url" before the client connects to it, and the id as
// it goes into request paths. Input: the dictation id, a line break, the URL.
#include <algorithm>

#include "dictation/recording_session.h"
#include "fuzz_target.h"

namespace {

using namespace talvira;

constexpr const char* kApiBase = "https://localhost:47913";

bool plain_path_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." &&
         std::all_of(segment.begin(), segment.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '%';
         });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string id(input.substr(0, newline));
  const std::string url(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

  // Whatever the id, it stays one path segment: no way up the path, into a query or to
  // another resource.
  const std::string segment = dictation_path_segment(id);
  FUZZ_CHECK(id.empty() ? segment.empty() : plain_path_segment(segment));

  auto address = check_stream_url(json(url), kApiBase, id);
  if (!address) {
    FUZZ_CHECK(!address.error().empty());
    return 0;
  }
  // Only the service's own host, on the stream path of this very dictation, gets the
  // connection and the access token that goes with it.
  FUZZ_CHECK(address->host == "localhost");
  FUZZ_CHECK(address->target == "/desktop/stream/" + segment);
  FUZZ_CHECK(url.starts_with("wss://"));
  FUZZ_CHECK(!address->port.empty() && address->port.size() <= 5 &&
             std::all_of(address->port.begin(), address->port.end(), [](unsigned char c) { return std::isdigit(c); }));
  return 0;
}

// Service answers as the client reads them: read_service_json over any status, outcome and
// body, then the readers of the objects it hands on (the result object, the quota's
// remaining seconds, the session's "max_seconds").
//
// Input: byte 0 picks the transfer outcome, bytes 1 and 2 the status, the rest is the body.
#include "dictation/recording_session.h"
#include "fuzz_target.h"
#include "spine/service_client.h"

namespace {

using namespace talvira;

constexpr std::uint64_t kLongest = 120 * 32000;

void check_result_object(const json& value) {
  auto text = interpret_result(value);
  if (text) {
    FUZZ_CHECK(!text->empty());
    FUZZ_CHECK(value.is_object() && value["state"] == "complete" && value["text"] == *text);
  } else {
    FUZZ_CHECK(!text.error().empty());
  }
}

void check_limits(const json& value) {
  const std::uint64_t cap = allowance_cap_bytes(value);
  FUZZ_CHECK(cap <= kLongest && cap % 32000 == 0);
  const std::uint64_t limit = session_limit_bytes(value);
  FUZZ_CHECK(limit >= 32000 && limit <= kLongest && limit % 32000 == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  using Outcome = HttpResponse::Outcome;
  static constexpr Outcome kOutcomes[] = {Outcome::Complete, Outcome::Complete, Outcome::Interrupted,
                                          Outcome::Oversized, Outcome::NotSent};
  HttpResponse response;
  response.outcome = kOutcomes[data[0] % std::size(kOutcomes)];
  response.status = (data[1] << 8 | data[2]) % 1000;
  response.body.assign(reinterpret_cast<const char*>(data + 3), size - 3);

  auto value = read_service_json(response);
  const bool readable = response.outcome == Outcome::Complete && response.body.size() <= kServiceBodyLimit;
  const bool success = response.status >= 200 && response.status <= 299;
  if (!readable) FUZZ_CHECK(!value);
  if (!success) FUZZ_CHECK(!value);
  if (value) {
    FUZZ_CHECK(!value->is_discarded());
    check_result_object(*value);
    check_limits(*value);
  } else if (readable && success) {
    FUZZ_CHECK(value.error() == "The service returned an unexpected response. Please try again.");
  } else if (!readable) {
    FUZZ_CHECK(value.error().ends_with("."));
  }
  // The same body read as a stream "result" message or a quota, whatever its status.
  if (auto parsed = parse_json_strict(response.body)) {
    check_result_object(*parsed);
    check_limits(*parsed);
  }
  return 0;
}

// Fuzz target for the loopback sign-in request parser (judge_callback_request).
//
// With libFuzzer (clang):
//   clang++ -std=c++2b -fsanitize=fuzzer,address,undefined -DTALVIRA_LIBFUZZER -Isrc
//     tests/fuzz/callback_request_fuzz.cpp src/auth/callback_request.cpp -lboost_url -o callback_request_fuzz
//   (one command)
//   ./callback_request_fuzz -max_len=9000 tests/fuzz/corpus
// Without it (g++, the project's compiler) the same target is driven by a small
// deterministic mutator over the seed requests: the build target callback_request_fuzz
// runs a bounded number of rounds as a test, or `callback_request_fuzz FILE...` replays
// given inputs (for example crashes found by libFuzzer).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "auth/callback_request.h"

namespace {

constexpr std::string_view kState = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg";
constexpr std::string_view kIssuer = "https://localhost:47913";
constexpr std::string_view kAddress = "127.0.0.1:40123";

// Invariants that must hold for any input; a violation aborts like a crash would.
void check(std::string_view input) {
  using talvira::CallbackVerdict;
  CallbackVerdict v = talvira::judge_callback_request(input, {kAddress, kState, kIssuer});
  if (v.kind == CallbackVerdict::Kind::Code && (v.code.empty() || v.code.size() > 500)) std::abort();
  if (v.kind != CallbackVerdict::Kind::Code && !v.code.empty()) std::abort();
  if (input.size() >= talvira::kCallbackBufferSize && v.kind != CallbackVerdict::Kind::Ignore) std::abort();
  if (!input.starts_with("GET") && v.kind != CallbackVerdict::Kind::Ignore) {
    // Only leading white space may come before the method.
    std::size_t i = input.find_first_not_of(" \t\r\f\v");
    if (i == std::string_view::npos || input.substr(i, 3) != "GET") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef TALVIRA_LIBFUZZER
namespace {

std::vector<std::string> seeds() {
  const std::string base = "/callback?state=" + std::string(kState) + "&iss=https%3A%2F%2Flocalhost%3A47913";
  return {
      "GET " + base + "&code=abc HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n",
      "GET " + base + "&error=access_denied HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n",
      "GET " + base + "&code=a&code=b HTTP/1.1\r\nhost: 127.0.0.1:40123\r\n\r\n",
      "GET /callback?code=%ZZ%e2%82&state=%&iss=+ HTTP/1.1\nHost: 127.0.0.1:40123\n\n",
      "POST /callback HTTP/1.1\r\nHost: 127.0.0.1:40123\r\n\r\n",
      "GET",
  };
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string tokens[] = {"&", "=", "%", "%2", "+", "?", "#", "\r\n", "\n", " ", "code=", "state=", "iss=",
                                       "error=", "\xff", "\xe2\x82", "Host: 127.0.0.1:40123\r\n", "/callback", "//", ".."};
  int rounds = 1 + static_cast<int>(rng() % 6);
  for (int r = 0; r < rounds; ++r) {
    std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0: if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng()); break;
      case 1: if (at < s.size()) s.erase(at, 1 + rng() % 8); break;
      case 2: s.insert(at, tokens[rng() % std::size(tokens)]); break;
      case 3: s.insert(at, std::string(1 + rng() % 600, static_cast<char>('a' + rng() % 26))); break;
      case 4: if (at < s.size()) s.insert(at, s.substr(at, rng() % 64)); break;
    }
  }
  if (rng() % 64 == 0) s.resize(talvira::kCallbackBufferSize + rng() % 4 - 2, 'x');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      check(data);
    }
    return 0;
  }
  const long rounds = std::getenv("FUZZ_ROUNDS") ? std::atol(std::getenv("FUZZ_ROUNDS")) : 200000;
  std::mt19937 rng(20261215);
  std::vector<std::string> pool = seeds();
  for (long i = 0; i < rounds; ++i) {
    std::string input = mutate(pool[rng() % pool.size()], rng);
    check(input);
    if (pool.size() < 256 && rng() % 16 == 0) pool.push_back(input);
  }
  std::printf("callback_request_fuzz: %ld inputs, no invariant broken\n", rounds);
  return 0;
}
#endif

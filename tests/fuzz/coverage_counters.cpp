// Coverage for libFuzzer from g++. g++ instruments with -fsanitize-coverage=trace-pc (a
// call at every basic block), which libFuzzer 14 no longer reads (its own handler of that
// call only stops the program, so the build weakens it); libFuzzer reads clang's inline
// 8-bit counters instead. Here every hit of a block bumps the counter its address hashes
// to, and the table is handed to libFuzzer before main, as clang's own counters are.
// g++ and libFuzzer agree on the integer comparison hooks of trace-cmp; g++ also reports
// floating-point comparisons, which libFuzzer does not take, so those are dropped here.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 16;
std::uint8_t counters[kCounters];

[[gnu::constructor]] void register_counters() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }

}  // namespace

extern "C" [[gnu::no_sanitize_address]] void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& counter = counters[(pc ^ (pc >> 16)) % kCounters];
  counter = static_cast<std::uint8_t>(counter + 1);
}

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

// The capture converter on 10 ms device blocks. "x_realtime" is seconds of audio converted
// per second of CPU time (a multiple of real time); the time per iteration is the cost of
// one 10 ms block, including the hand-over of its 6,400-byte buffer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/converter.h"

namespace talvira {
namespace {

template <class T>
std::vector<T> signal(std::size_t frames, std::uint16_t channels) {
  std::vector<T> out;
  for (std::size_t i = 0; i < frames * channels; ++i) {
    double v = 0.6 * std::sin(static_cast<double>(i) * 0.031) + 0.1 * std::sin(static_cast<double>(i) * 1.7);
    if constexpr (std::is_same_v<T, float>) out.push_back(static_cast<float>(v));
    else out.push_back(static_cast<std::int16_t>(v * 32767));
  }
  return out;
}

template <class T>
void convert_blocks(benchmark::State& state, std::uint32_t rate, std::uint16_t channels) {
  const std::size_t frames = rate / 100;  // 10 ms
  auto block = signal<T>(frames, channels);
  CaptureConverter converter(channels, rate);
  std::size_t bytes = 0;
  for (auto _ : state) {
    ConvertedBlock converted = converter.convert(std::span<const T>(block));
    benchmark::DoNotOptimize(converter.level_due(converted.frames));
    benchmark::DoNotOptimize(converted.peak);
    auto audio = converter.take_pending();
    bytes += audio.size();
    benchmark::DoNotOptimize(audio.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.010, benchmark::Counter::kIsRate);
  state.counters["out_bytes_per_block"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_Convert_48kStereoF32(benchmark::State& state) { convert_blocks<float>(state, 48000, 2); }
void BM_Convert_44k1MonoS16(benchmark::State& state) { convert_blocks<std::int16_t>(state, 44100, 1); }

BENCHMARK(BM_Convert_48kStereoF32);
BENCHMARK(BM_Convert_44k1MonoS16);

}  // namespace
}  // namespace talvira

BENCHMARK_MAIN();

// Whisper's log-mel front end on the windows the service gives it: a whole 30 s window
// (3000 frames), as each partial guess and the final pass compute it, and a 5 s one. The
// time per iteration is one call; "x_realtime" is seconds of audio per second of CPU time.
// The audio is speech-like (a voiced chirp with noise), the filters the Slaney ones every
// published model carries.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "local_service/engines/whisper/front_end.h"

namespace local_service::whisper {
namespace {

std::vector<float> audio(int seconds) {
  std::vector<float> samples(static_cast<std::size_t>(seconds) * 16000);
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    noise = noise * 1664525u + 1013904223u;
    const double pitch = 120.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    samples[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * pitch * t) *
                                        (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.0 * t)) +
                                    0.01 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
  }
  return samples;
}

void log_mel(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  FrontEndConfig config;
  config.mel_filters = slaney_mel_filters(config.n_mels, config.n_fft, config.sample_rate);
  const FrontEnd front_end(config);
  const auto samples = audio(seconds);
  const int frames = seconds * 100;
  for (auto _ : state) {
    auto mel = front_end.log_mel(samples, frames);
    benchmark::DoNotOptimize(mel.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(log_mel)->Arg(30)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace local_service::whisper

BENCHMARK_MAIN();

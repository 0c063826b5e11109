// A dictation against the in-process local service over TLS and WSS, with the scripted
// microphone of the tests (real time, 640-byte blocks every 20 ms):
//   StartToRecording / StartToFirstByte: from start_dictation to the "recording" phase and
//     to the first audio byte at the service;
//   KeptWhileConnecting: with a 3 s connect delay, bytes received / bytes produced (must be 1);
//   StopToSuccess: from stop_dictation to "success" with a service that answers at once
//     (the client's overhead: sending the rest, finish, result, delivery, publication).
#include <benchmark/benchmark.h>

#include "dictation/dictation_fixture.h"

namespace talvira {
namespace {

using Clock = std::chrono::steady_clock;

struct Bench : testing::DictationFixture {
  void TestBody() override {}
};

template <class F>
bool spin_until(F done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  auto end = Clock::now() + deadline;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void StartToRecording(benchmark::State& state, bool first_byte) {
  Bench b;
  b.SetUp();
  for (auto _ : state) {
    const auto before = b.dictations.records().size();
    auto start = Clock::now();
    (void)b.invoke("start_dictation");
    bool ok = first_byte ? spin_until([&] {
      auto r = b.dictations.last();
      return b.dictations.records().size() > before && r && !r->audio.empty();
    })
                         : spin_until([&] { return b.state().value("phase", "") == "recording"; });
    state.SetIterationTime(seconds_since(start));
    if (!ok) state.SkipWithError("no progress");
    (void)b.invoke("stop_dictation");
    b.wait_until_done();
  }
}

void StartToRecordingPhase(benchmark::State& state) { StartToRecording(state, false); }
void StartToFirstByte(benchmark::State& state) { StartToRecording(state, true); }

void KeptWhileConnecting(benchmark::State& state) {
  Bench b;
  b.SetUp();
  b.script.connect_delay = std::chrono::seconds(3);
  double ratio = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    (void)b.invoke("start_dictation");
    std::this_thread::sleep_for(std::chrono::seconds(4));
    (void)b.invoke("stop_dictation");
    b.wait_until_done();
    state.SetIterationTime(seconds_since(start));
    auto r = b.dictations.last();
    std::string produced = b.microphone.produced();
    ratio = r && !produced.empty() ? double(r->audio.size()) / double(produced.size()) : 0;
    if (!r || r->audio != produced) state.SkipWithError("the received audio differs from the produced audio");
  }
  state.counters["received_over_produced"] = ratio;
}

void StopToSuccess(benchmark::State& state) {
  Bench b;
  b.SetUp();
  for (auto _ : state) {
    (void)b.invoke("start_dictation");
    spin_until([&] { return b.state().value("phase", "") == "recording"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto start = Clock::now();
    (void)b.invoke("stop_dictation");
    bool ok = spin_until([&] { return b.state().value("phase", "") == "success"; });
    state.SetIterationTime(seconds_since(start));
    if (!ok) state.SkipWithError("no success");
    b.wait_until_done();
  }
}

BENCHMARK(StartToRecordingPhase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(StartToFirstByte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(KeptWhileConnecting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StopToSuccess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace talvira

BENCHMARK_MAIN();

// The local service's default engine: word error rate and real-time factor over the
// LibriVox sentences, and the time from "finish" to "result" for a 5 s and a 30 s dictation
// streamed at the pace of speech through the service (the time the app waits after the
// user lets go of the shortcut).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "local_service/dictations.h"
#include "local_service/engines/pocketsphinx.h"
#include "local_service/librivox.h"
#include "local_service/local_service.h"
#include "local_service/stream_client.h"

using namespace talvira::testing;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto recordings = librivox_recordings();
  if (recordings.size() != 5) {
    std::fprintf(stderr, "bench_speech: the LibriVox sentences are missing (install pocketsphinx-testdata)\n");
    return 1;
  }
  auto engine = local_service::PocketSphinxEngine::open();
  if (!engine) {
    std::fprintf(stderr, "bench_speech: %s\n", engine.error().c_str());
    return 1;
  }

  // Accuracy and decoding speed: each sentence fed in 10 ms pieces as fast as it decodes.
  std::vector<std::string> transcripts;
  double audio_seconds = 0, wall_seconds = 0, cpu_seconds = 0, slowest_end_ms = 0;
  for (const auto& recording : recordings) {
    auto transcription = (*engine)->begin(local_service::TranscriptionRequest("en"));
    const auto wall = Clock::now();
    const double cpu = thread_cpu_seconds();
    for (std::size_t at = 0; at < recording.pcm.size(); at += 320) {
      transcription->feed(std::string_view(recording.pcm).substr(at, 320));
    }
    const auto fed = Clock::now();
    auto result = transcription->finish();
    slowest_end_ms = std::max(slowest_end_ms, ms(Clock::now() - fed));
    wall_seconds += std::chrono::duration<double>(Clock::now() - wall).count();
    cpu_seconds += thread_cpu_seconds() - cpu;
    audio_seconds += static_cast<double>(recording.pcm.size()) / 32000.0;
    transcripts.push_back(result ? *result : "");
    std::printf("  %s: %s\n", recording.name.c_str(), result ? result->c_str() : result.error().message.c_str());
  }
  std::printf("word error rate   %.3f over %zu sentences\n", word_error_rate(recordings, transcripts),
              recordings.size());
  std::printf("real-time factor  %.3f wall, %.3f CPU (%.1f s of audio); slowest end of utterance %.0f ms\n",
              wall_seconds / audio_seconds, cpu_seconds / audio_seconds, audio_seconds, slowest_end_ms);

  // Finish -> result through the service, streamed in real time.
  local_service::LocalService service;
  const auto port = service.start(0);
  local_service::DictationScript script;
  script.keep_audio = false;
  local_service::Dictations dictations(service, script, **engine, local_service::bearer_token("bench-token"));
  std::string speech;
  while (speech.size() < 30 * 32000) {
    for (const auto& recording : recordings) speech += recording.pcm;
  }
  for (int seconds : {5, 30}) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      auto done = dictate(port, speech.substr(0, static_cast<std::size_t>(seconds) * 32000), "en", "bench-token");
      if (done.result.value("state", "") != "complete") {
        std::fprintf(stderr, "bench_speech: a %d s dictation ended with %s\n", seconds, done.result.dump().c_str());
        return 1;
      }
      times.push_back(ms(done.finish_to_result));
    }
    std::sort(times.begin(), times.end());
    std::printf("finish -> result  %2d s dictation: median %.0f ms, worst %.0f ms (%d runs)\n", seconds,
                times[times.size() / 2], times.back(), runs);
  }
  service.stop();
  return 0;
}

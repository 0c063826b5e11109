// Live words from the local service: the LibriVox sentences streamed at the pace of speech
// through the service program over its WebSocket, as the app streams them. For each word,
// the time from its end in the audio to its first appearance in a running guess
// ({"type":"partial"}); and the service's CPU per dictation with the guesses on and off
// (TALVIRA_LOCAL_SERVICE_BENCH_NO_PARTIALS=1, a switch for this measurement only).
//
// A word's end is taken from PocketSphinx's own segmentation of the whole file (ps_seg_*),
// decoded with the service's model and both of its later passes, silence kept so that frames
// are 10 ms of audio each. A guess "shows" a word when the word lines up with it in the
// longest common run of words between the guess and the segmentation.
#include <pocketsphinx.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_service/engines/pocketsphinx.h"
#include "local_service/librivox.h"
#include "local_service/stream_client.h"

using namespace talvira::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct TimedWord {
  std::string word;
  double end_ms = 0;
};

// The words of a recording with their end times, from the decoder's segmentation.
std::vector<TimedWord> segmented(const std::string& pcm) {
  const std::filesystem::path model = local_service::default_pocketsphinx_model();
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (model / "en-us").c_str(), "-lm",
                                 (model / "en-us.lm.bin").c_str(), "-dict", (model / "cmudict-en-us.dict").c_str(),
                                 "-remove_silence", "no", "-logfn", "/dev/null", nullptr);
  ps_decoder_t* decoder = ps_init(config);
  std::vector<TimedWord> words;
  if (!decoder) return words;
  std::vector<int16> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  // Twice, as the service does: the first pass learns the channel.
  for (int pass = 0; pass < 2; ++pass) {
    ps_start_utt(decoder);
    ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE);
    ps_end_utt(decoder);
  }
  for (ps_seg_t* seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
    std::string word = ps_seg_word(seg);
    if (word.empty() || word[0] == '<' || word[0] == '[') continue;  // silence and noise
    if (const auto variant = word.find('('); variant != std::string::npos) word.resize(variant);
    int start = 0, end = 0;
    ps_seg_frames(seg, &start, &end);
    words.push_back({word, (end + 1) * 10.0});
  }
  ps_free(decoder);
  cmd_ln_free_r(config);
  return words;
}

// Which of `reference` the guess shows: the words of one longest common run, earliest first.
std::vector<bool> shown(const std::vector<std::string>& guess, const std::vector<TimedWord>& reference) {
  const std::size_t n = guess.size(), m = reference.size();
  std::vector<std::vector<std::size_t>> rest(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      rest[i][j] = guess[i] == reference[j].word ? rest[i + 1][j + 1] + 1 : std::max(rest[i + 1][j], rest[i][j + 1]);
    }
  }
  std::vector<bool> out(m, false);
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (guess[i] == reference[j].word && rest[i][j] == rest[i + 1][j + 1] + 1) {
      out[j] = true;
      ++i, ++j;
    } else if (rest[i + 1][j] == rest[i][j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

// User and system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The service program beside this one, in a folder of its own, until destroyed.
class ServiceProgram {
 public:
  ServiceProgram(const std::filesystem::path& folder, bool partials) {
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "talvira-local-service").string();
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("TALVIRA_LOCAL_SERVICE_BENCH_NO_PARTIALS=")) env.emplace_back(*e);
    }
    if (!partials) env.emplace_back("TALVIRA_LOCAL_SERVICE_BENCH_NO_PARTIALS=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string folder_arg = folder.string();
    const char* args[] = {program.c_str(),        "--port",           "0",    "--page-port", "0",
                          "--certificate-folder", folder_arg.c_str(), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(args), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    lines_ = fdopen(out[0], "r");
    char line[512];
    if (pid > 0 && fgets(line, sizeof line, lines_)) {
      const std::string first = line;
      const auto at = first.find("localhost:");
      if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(first.substr(at + 10)));
    }
    // The service prints a line per dictation event; read them so its output never blocks.
    drain_ = std::thread([lines = lines_] {
      char skipped[512];
      while (fgets(skipped, sizeof skipped, lines)) {
      }
    });
  }
  ~ServiceProgram() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (lines_) fclose(lines_);
  }

  pid_t pid = -1;
  std::uint16_t port = 0;

 private:
  FILE* lines_ = nullptr;
  std::thread drain_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)))];
}

struct Run {
  std::vector<double> latencies_ms;  // word shown - word end
  std::vector<double> early_ms;      // the same for the words that end in the first 2 s
  std::size_t words = 0;             // in the segmentations
  std::size_t guesses = 0;
  std::vector<double> cpu_per_dictation;
  double audio_seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  auto recordings = librivox_recordings();
  if (recordings.size() != 5) {
    std::fprintf(stderr, "bench_partial: the LibriVox sentences are missing (install pocketsphinx-testdata)\n");
    return 1;
  }
  std::vector<std::vector<TimedWord>> references;
  for (const auto& recording : recordings) references.push_back(segmented(recording.pcm));

  char folder_template[] = "/tmp/bench-partial-XXXXXX";
  if (!mkdtemp(folder_template)) return 1;
  const std::filesystem::path folder = folder_template;

  Run on, off;
  for (bool partials : {true, false}) {
    Run& run = partials ? on : off;
    ServiceProgram service(folder / (partials ? "on" : "off"), partials);
    if (service.port == 0) {
      std::fprintf(stderr, "bench_partial: the service did not start\n");
      return 1;
    }
    const std::string token = pair_with(service.port, folder / (partials ? "on" : "off")).at("access_token");
    // One dictation first, so the decoder is loaded and warm in both.
    dictate(service.port, recordings[1].pcm, "en", token, false);
    for (int r = 0; r < runs; ++r) {
      for (std::size_t i = 0; i < recordings.size(); ++i) {
        const auto& reference = references[i];
        const double cpu = cpu_seconds(service.pid);
        StreamSession session(service.port, token, "en");
        const std::vector<Heard> heard = session.converse(recordings[i].pcm);
        run.cpu_per_dictation.push_back(cpu_seconds(service.pid) - cpu);
        run.audio_seconds += static_cast<double>(recordings[i].pcm.size()) / 32000.0;
        if (heard.empty() || heard.back().message.value("type", "") != "result") {
          std::fprintf(stderr, "bench_partial: %s ended without a result\n", recordings[i].name.c_str());
          return 1;
        }
        std::vector<std::optional<double>> first_shown(reference.size());
        for (const auto& h : heard) {
          if (h.message.value("type", "") != "partial") continue;
          ++run.guesses;
          const auto marks = shown(words_of(h.message.value("text", "")), reference);
          const double at_ms = std::chrono::duration<double, std::milli>(h.at).count();
          for (std::size_t w = 0; w < reference.size(); ++w) {
            if (marks[w] && !first_shown[w]) first_shown[w] = at_ms;
          }
        }
        run.words += reference.size();
        for (std::size_t w = 0; w < reference.size(); ++w) {
          if (!first_shown[w]) continue;
          run.latencies_ms.push_back(*first_shown[w] - reference[w].end_ms);
          // The engine learns the channel from the first 2 s; its guesses meanwhile come
          // from that pass.
          if (reference[w].end_ms < 2000) run.early_ms.push_back(run.latencies_ms.back());
        }
        if (partials && r == 0) {
          std::printf(
              "  %s: %zu guesses, result \"%s\"\n", recordings[i].name.c_str(),
              static_cast<std::size_t>(std::count_if(
                  heard.begin(), heard.end(), [](const Heard& h) { return h.message.value("type", "") == "partial"; })),
              heard.back().message.value("text", "").c_str());
        }
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  const double cpu_on = std::accumulate(on.cpu_per_dictation.begin(), on.cpu_per_dictation.end(), 0.0) /
                        static_cast<double>(on.cpu_per_dictation.size());
  const double cpu_off = std::accumulate(off.cpu_per_dictation.begin(), off.cpu_per_dictation.end(), 0.0) /
                         static_cast<double>(off.cpu_per_dictation.size());
  std::printf("word shown - word end  median %.0f ms, 90th percentile %.0f ms, best %.0f ms, worst %.0f ms\n",
              percentile(on.latencies_ms, 0.5), percentile(on.latencies_ms, 0.9), percentile(on.latencies_ms, 0),
              percentile(on.latencies_ms, 1));
  std::printf("                       words that end in the first 2 s: median %.0f ms, 90th percentile %.0f ms (%zu)\n",
              percentile(on.early_ms, 0.5), percentile(on.early_ms, 0.9), on.early_ms.size());
  std::printf(
      "                       %zu of %zu segmented words shown in a guess; %zu guesses in %.0f s of audio (%d runs)\n",
      on.latencies_ms.size(), on.words, on.guesses, on.audio_seconds, runs);
  std::printf("service CPU per dictation (%.1f s of speech on average)  guesses on %.3f s, off %.3f s: %.2fx\n",
              on.audio_seconds / static_cast<double>(on.cpu_per_dictation.size()), cpu_on, cpu_off, cpu_on / cpu_off);
  std::printf("                       no guess was sent with them off: %s\n", off.guesses == 0 ? "yes" : "NO");
  return 0;
}

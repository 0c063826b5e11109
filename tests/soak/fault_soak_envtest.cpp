// One app process, many dictations through the real stack (HTTPS, WSS, the microphone of
// the test environment) against the in-process local service, each with a fault drawn from
// a fixed-seed table. Every dictation must end, in success or in its own sentence, within
// its limit; the next one must start; and at the end the process holds about the open
// files, threads and memory it held at the start. Runs inside scripts/test-env.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "dictation/dictation_fixture.h"
#include "soak/fault_listener.h"

namespace talvira {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FaultListener;

constexpr int kDictations = 200;
constexpr std::uint32_t kSeed = 20261215;

// Every row's dictation must be over by this long after its start; the rows that wait for
// one of the client's own limits (10 s for "ready", 12 s to connect) get that limit on top.
constexpr auto kDictationLimit = 25s;

constexpr const char* kSuccess = "success";
constexpr const char* kIdle = "idle";
const std::set<std::string> kCancelEndings = {kSuccess, kIdle, "Recording cancelled. No audio time was used.",
                                              "Dictation cancelled. Completed audio may already have used time."};

struct SoakFixture;

struct Fault {
  const char* name;
  int weight;
  std::chrono::seconds extra_limit;
  void (*arrange)(SoakFixture&, std::mt19937&);
  std::set<std::string> endings;  // "success", "idle", or the sentence of the "error" phase
  bool cancel = false;            // cancel at a random moment instead of stopping
};

struct Figures {
  int fds = 0;
  int threads = 0;
  long rss_kb = 0;
};

int count_entries(const char* folder) {
  int n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

Figures figures() {
  Figures f;
  f.fds = count_entries("/proc/self/fd") - 1;  // the one opendir holds
  f.threads = count_entries("/proc/self/task");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kb = std::atol(line.c_str() + 6);
  }
  return f;
}

struct SoakFixture : testing::DictationFixture {
  void SetUp() override {
    DictationFixture::SetUp();
    // The real capture thread and the test environment's microphone.
    DictationServices s = dictation_services(app);
    s.start_capture = default_dictation_services().start_capture;
    set_dictation_services(app, s);
  }

  // Back to a well-behaved service and device before every dictation.
  void reset_faults() {
    script = local_service::DictationScript{};
    listener.set(FaultListener::Mode::Forward);
    set_microphone("");
  }

  // The stream goes through the fault listener, on the service's own host.
  void stream_through(std::uint16_t port) {
    script.stream_url = [port](const std::string& id, const std::string&) {
      return json("wss://localhost:" + std::to_string(port) + "/desktop/stream/" + id);
    };
  }

  void set_microphone(const std::string& name) {
    Settings settings = app.state().settings.get();
    settings.microphone = name;
    app.state().settings.set(settings);
  }

  std::string ending() {
    json s = state();
    std::string phase = s.value("phase", "");
    return phase == "error" ? s.value("message", "") : phase;
  }

  // One dictation: start, speak for a moment (or cancel), and wait for its end.
  void dictate(const Fault& fault, std::mt19937& rng, int index) {
    reset_faults();
    fault.arrange(*this, rng);
    const std::size_t levels_before = shell.events_named("audio-level").size();
    const auto started = std::chrono::steady_clock::now();
    const auto limit = kDictationLimit + fault.extra_limit;
    auto answer = invoke("start_dictation");
    ASSERT_TRUE(answer) << "dictation " << index << " (" << fault.name << ") did not start: " << answer.error();
    ASSERT_TRUE(is_dictation_active(app) || state().value("phase", "") != "idle")
        << "dictation " << index << " (" << fault.name << ") answered the start but never ran";

    if (fault.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
      ASSERT_TRUE(invoke("cancel_dictation"));
    } else {
      // Speak until the microphone has delivered a good third of a second (its level events
      // come at most every 65 ms), then a moment more; a busy machine delays the first sound.
      eventually(
          [&] { return shell.events_named("audio-level").size() >= levels_before + 6 || !is_dictation_active(app); },
          limit);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
      ASSERT_TRUE(invoke("stop_dictation"));
    }
    const bool ended = eventually(
        [&] {
          std::string phase = state().value("phase", "");
          return !is_dictation_active(app) && (phase == "success" || phase == "error" || phase == "idle");
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - (std::chrono::steady_clock::now() - started)));
    ASSERT_TRUE(ended) << "dictation " << index << " (" << fault.name << ") did not end within " << limit.count()
                       << " s; state " << state().dump();
    const std::string end = ending();
    EXPECT_TRUE(fault.endings.contains(end))
        << "dictation " << index << " (" << fault.name << ") ended with \"" << end << "\"";
    outcomes[fault.name][end] += 1;

    // A result the service still owes is discarded, as the user would, so the next starts.
    if (app.state().pending_result_id.get()) {
      auto discarded = invoke("discard_result");
      EXPECT_TRUE(discarded) << "dictation " << index << ": " << (discarded ? "" : discarded.error());
    }
  }

  FaultListener listener{service.port()};
  std::map<std::string, std::map<std::string, int>> outcomes;
};

const std::vector<Fault>& fault_table() {
  static const std::vector<Fault> table = {
      {"none", 18, 0s, [](SoakFixture&, std::mt19937&) {}, {kSuccess}},
      {"slow ready",
       6,
       0s,
       [](SoakFixture& f, std::mt19937& rng) {
         f.script.connect_delay = std::chrono::milliseconds(500 + rng() % 2000);
       },
       {kSuccess}},
      {"missing ready",
       3,
       10s,
       [](SoakFixture& f, std::mt19937&) { f.script.first = local_service::DictationScript::First::Silence; },
       {"The recording session was not ready. Please try again."}},
      {"another message before ready",
       4,
       0s,
       [](SoakFixture& f, std::mt19937&) { f.script.first = local_service::DictationScript::First::Hello; },
       {"The recording session was not ready. Please try again."}},
      {"no result on the stream",
       10,
       0s,
       [](SoakFixture& f, std::mt19937& rng) {
         f.script.close_after_finish = true;
         f.script.transcribing_polls = rng() % 4;
       },
       {kSuccess}},
      {"failed result",
       5,
       0s,
       [](SoakFixture& f, std::mt19937&) {
         f.script.final_result = json{{"state", "failed"}, {"code", "no_speech"}};
       },
       {"No speech was detected. Try speaking closer to your microphone. No audio time was used."}},
      {"5xx",
       8,
       0s,
       [](SoakFixture& f, std::mt19937& rng) {
         f.script.create_answer = {
             {500 + rng() % 4, R"({"error":"unavailable","error_description":"The service is resting."})"}};
       },
       {"The service is resting."}},
      {"malformed JSON",
       8,
       0s,
       [](SoakFixture& f, std::mt19937&) {
         f.script.create_answer = {{201, R"({"id":"0123456789abcdef0123456789abcdef",)"}};
       },
       {"The service returned an unexpected response. Please try again."}},
      {"no answer",
       4,
       0s,
       [](SoakFixture& f, std::mt19937& rng) { f.script.drop_creates = 1 + rng() % 2; },
       {kSuccess, "Could not reach Talvira. Check your connection."}},
      {"refused connection",
       6,
       0s,
       [](SoakFixture& f, std::mt19937&) { f.stream_through(FaultListener::closed_port()); },
       {"Could not open the recording connection. Check your connection and firewall."}},
      {"reset mid-stream",
       8,
       0s,
       [](SoakFixture& f, std::mt19937& rng) {
         // Past the TLS handshake and the upgrade, within the first second of audio.
         f.listener.set(FaultListener::Mode::ResetAfter, 4000 + rng() % 16000);
         f.stream_through(f.listener.port());
       },
       {kSuccess, "Audio upload was interrupted. This recording was not submitted.",
        "Audio upload timed out. This recording was not submitted.",
        "The recording session was not ready. Please try again.",
        "Could not open the recording connection. Check your connection and firewall."}},
      {"stalled TLS handshake",
       3,
       12s,
       [](SoakFixture& f, std::mt19937&) {
         f.listener.set(FaultListener::Mode::Stall);
         f.stream_through(f.listener.port());
       },
       {"The recording connection timed out."}},
      {"microphone gone",
       6,
       0s,
       [](SoakFixture& f, std::mt19937&) { f.set_microphone("Soak microphone that is not there"); },
       {"No microphone found. Connect a microphone and select it in settings."}},
      {"cancel at a random moment", 12, 0s, [](SoakFixture&, std::mt19937&) {}, kCancelEndings, /*cancel=*/true},
  };
  return table;
}

TEST_F(SoakFixture, EveryFaultEndsInItsSentenceAndLeavesNothingBehind) {
#if defined(__SANITIZE_THREAD__)
  // The local service reads its script without a lock; a dictation's reads and the next
  // dictation's changes are ordered only through the sockets, which the race detector
  // cannot see, so every change would be reported as a race in the test itself.
  GTEST_SKIP() << "the fault soak runs in the plain and the address-sanitizer builds";
#endif
  const auto& table = fault_table();
  std::vector<int> weights;
  for (const auto& fault : table) weights.push_back(fault.weight);
  std::mt19937 rng(kSeed);
  std::discrete_distribution<int> draw(weights.begin(), weights.end());

  // One plain dictation first, so that what is built once per process (the HTTP client's
  // thread, the blocking pool, the sound thread, TLS state) is in the starting figures.
  ASSERT_NO_FATAL_FAILURE(dictate(table[0], rng, -1));
  outcomes.clear();
  service.clear_requests();
  const Figures before = figures();

  for (int i = 0; i < kDictations; ++i) {
    ASSERT_NO_FATAL_FAILURE(dictate(table[draw(rng)], rng, i));
    if (i % 20 == 19) service.clear_requests();  // the service's own log is not the client's memory
  }
  reset_faults();

  // Threads that end on their own (a capture thread, a connection's last moments) get a
  // moment to go.
  Figures after = figures();
  eventually(
      [&] {
        after = figures();
        return after.fds <= before.fds + 2 && after.threads <= before.threads + 1;
      },
      10s);

  std::printf("soak: %d dictations\n", kDictations);
  for (const auto& [fault, ends] : outcomes) {
    for (const auto& [end, count] : ends) std::printf("  %-30s %3d  %s\n", fault.c_str(), count, end.c_str());
  }
  std::printf("soak: open files %d -> %d, threads %d -> %d, RSS %ld kB -> %ld kB\n", before.fds, after.fds,
              before.threads, after.threads, before.rss_kb, after.rss_kb);
  RecordProperty("fds_before", before.fds);
  RecordProperty("fds_after", after.fds);
  RecordProperty("threads_before", before.threads);
  RecordProperty("threads_after", after.threads);
  RecordProperty("rss_kb_before", static_cast<int>(before.rss_kb));
  RecordProperty("rss_kb_after", static_cast<int>(after.rss_kb));

  EXPECT_LE(after.fds, before.fds + 2);
  EXPECT_LE(after.threads, before.threads + 1);
#if !defined(__SANITIZE_ADDRESS__)
  // The in-process service keeps every dictation's audio (about 25 kB each); beyond that
  // the process may grow by allocator slack, not by what each dictation leaves. (Under the
  // address sanitizer freed memory is held back on purpose; its leak check speaks instead.)
  EXPECT_LE(after.rss_kb, before.rss_kb + 32 * 1024 + kDictations * 25);
#endif
}

}  // namespace
}  // namespace talvira

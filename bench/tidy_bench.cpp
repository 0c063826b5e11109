// The time the tidy step adds to a dictation: tidy_words() (key from memory, the chat
// completions request through the program's HTTP client, the answer read and the
// replacements applied) against a stand-in chat server on loopback that answers at once, so
// what is measured is the step's own cost and not a model's. The stand-in speaks HTTPS
// with the development certificate and keeps connections open, as llama.cpp's server and
// Ollama keep theirs (neither is packaged in Debian 12), and sends with TCP_NODELAY; the
// first request of a run opens the connection, the others reuse it. Prints the conditions,
// then the median and the 90th percentile of each case.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dictation/server_key.h"
#include "dictation/stand_in_chat.h"
#include "dictation/tidy.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace talvira;

// About ten seconds of speech, as a dictation engine writes it.
constexpr const char* kWords =
    "so um i wanted to let you know that the meeting with the design team moved to thursday at ten and uh "
    "could you bring the budget draft and the slides from last week";

std::string processor() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  return "unknown";
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = std::min(values.size() - 1, static_cast<std::size_t>(std::lround(p * (values.size() - 1))));
  return values[at];
}

struct Bench {
  testing::Harness h;
  std::shared_ptr<testing::MemorySecretStore> store = std::make_shared<testing::MemorySecretStore>();
  testing::StandInChat chat;

  Bench() {
    if (!h.setup()) {
      std::fprintf(stderr, "the core did not start\n");
      std::exit(1);
    }
    store->secret = "sk-bench-0123456789abcdef";
    set_tidy_key_store(h.app, store);
  }
  ~Bench() { set_tidy_key_store(h.app, nullptr); }

  Settings settings() const {
    Settings s;
    s.tidy = true;
    s.tidy_url = chat.url();
    s.tidy_model = "llama3.2";
    s.tidy_timeout_seconds = 10;
    s.vocabulary = {"Talvira", "Kubernetes", "Grafana"};
    s.replacements = {{"thursday", "Thursday"}};
    return s;
  }

  // One tidy step, timed from the call to its outcome on the runtime.
  double once(const Settings& s) {
    std::promise<double> took;
    h.runtime.spawn([](App& app, Settings s, std::promise<double>& out) -> Task<void> {
      const auto start = Clock::now();
      TidyOutcome outcome = co_await tidy_words(app, kWords, std::move(s));
      const double ms = milliseconds(Clock::now() - start);
      out.set_value(outcome.problem ? -1.0 : ms);
    }(h.app, s, took));
    return took.get_future().get();
  }
};

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-52s median %7.3f ms   p90 %7.3f ms   (%zu runs)\n", what, percentile(ms, 0.5), percentile(ms, 0.9),
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  std::printf("bench_tidy, conditions\n");
  std::printf("  processor: %s, %u threads visible\n", processor().c_str(), std::thread::hardware_concurrency());
  std::printf("  the stand-in answers at once over HTTPS on 127.0.0.1 (keep-alive); %zu characters of words,\n",
              std::string(kWords).size());
  std::printf("  a key sent as the bearer header, three vocabulary entries, one replacement\n\n");

  // A fresh stand-in (so a fresh connection) each time: what the first dictation after a
  // pause pays, the TLS handshake included.
  std::vector<double> cold;
  for (int i = 0; i < std::max(10, runs / 10); ++i) {
    Bench bench;
    const double ms = bench.once(bench.settings());
    if (ms < 0) return std::fprintf(stderr, "a tidy step failed\n"), 1;
    cold.push_back(ms);
  }
  report("first request (new connection, TLS handshake)", cold);

  Bench bench;
  const Settings s = bench.settings();
  (void)bench.once(s);  // opens the connection
  std::vector<double> warm;
  for (int i = 0; i < runs; ++i) {
    const double ms = bench.once(s);
    if (ms < 0) return std::fprintf(stderr, "a tidy step failed\n"), 1;
    warm.push_back(ms);
  }
  report("later requests (connection reused)", warm);
  std::printf("  connections the stand-in accepted for them: %d\n", bench.chat.connections());
  return 0;
}

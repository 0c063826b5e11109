// The dictation history with 100,000 entries of dictated-looking sentences: search latency
// for a word in most entries, a rare word, a prefix while typing, two words and the empty
// query (the newest), at the History view's page size; and what keeping, deleting and
// opening cost. The file is built once in a temporary folder through the store itself.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "history/history_store.h"

namespace {

namespace fs = std::filesystem;
using talvira::HistoryEntry;
using talvira::HistoryStore;

constexpr int kEntries = 100000;
constexpr int kPageSize = 100;

// Common words first: sentences draw from the front far more often (Zipf-like), as speech
// does; a tail of invented names and terms makes the vocabulary large.
const char* const kCommon[] = {
    "the",    "to",          "and",       "a",       "of",        "I",      "you",      "it",     "in",
    "is",     "that",        "for",       "we",      "on",        "this",   "with",     "be",     "can",
    "please", "have",        "will",      "me",      "my",        "at",     "so",       "about",  "just",
    "do",     "if",          "not",       "are",     "our",       "your",   "tomorrow", "today",  "meeting",
    "send",   "email",       "call",      "team",    "project",   "report", "thanks",   "next",   "week",
    "update", "review",      "check",     "after",   "before",    "need",   "should",   "could",  "would",
    "time",   "Monday",      "Friday",    "morning", "afternoon", "lunch",  "notes",    "draft",  "deadline",
    "budget", "client",      "customer",  "invoice", "schedule",  "remind", "again",    "some",   "more",
    "also",   "there",       "here",      "new",     "list",      "ideas",  "question", "answer", "document",
    "slides", "version",     "feedback",  "share",   "folder",    "office", "home",     "kids",   "school",
    "doctor", "appointment", "groceries", "milk",    "bread",     "coffee", "dinner",
};

std::string tail_word(std::mt19937& random) {
  static const char* const syllables[] = {"ka", "lo",  "mi",  "ren", "tur", "vel", "os",  "dan", "pri", "sto",
                                          "ne", "gul", "har", "bex", "qui", "zo",  "mar", "tel", "an",  "ris"};
  std::uniform_int_distribution<int> count(2, 4), pick(0, 19);
  std::string word;
  for (int n = count(random); n > 0; --n) word += syllables[pick(random)];
  return word;
}

std::string sentence(std::mt19937& random, int index) {
  std::uniform_int_distribution<int> length(6, 28);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int common = static_cast<int>(std::size(kCommon));
  std::string text;
  for (int n = length(random); n > 0; --n) {
    if (!text.empty()) text += ' ';
    const double u = unit(random);
    if (u < 0.8) text += kCommon[static_cast<int>(std::pow(unit(random), 2.5) * common) % common];
    else text += tail_word(random);
  }
  // One entry in 10,000 mentions the rare word.
  if (index % 10000 == 0) text += " about the zeppelin";
  text += '.';
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

struct Fixture {
  fs::path folder;
  std::unique_ptr<HistoryStore> store;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "talvira-history-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    store = open();
    std::mt19937 random(7);
    const auto start = std::chrono::system_clock::now() - std::chrono::hours(24 * 300);
    for (int i = 0; i < kEntries; ++i) {
      HistoryEntry entry{.text = sentence(random, i),
                         .time = start + std::chrono::minutes(4 * i),
                         .duration_ms = 4000,
                         .service = "local",
                         .outcome = "typed"};
      if (!store->add(entry)) std::abort();
    }
  }
  ~Fixture() {
    store.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::unique_ptr<HistoryStore> open() {
    auto opened = HistoryStore::open(folder);
    if (!opened) std::abort();
    return std::move(*opened);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void search(benchmark::State& state, const char* query) {
  HistoryStore& store = *fixture().store;
  std::size_t found = 0;
  for (auto _ : state) {
    auto entries = store.search(query, kPageSize);
    if (!entries) state.SkipWithError("search failed");
    found = entries ? entries->size() : 0;
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(search, newest, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, common_word, "meeting")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, most_common_word, "the")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, rare_word, "zeppelin")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, prefix_one_letter, "m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, prefix, "appoi")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, two_words, "budget invoi")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, no_match, "xylophone")->Unit(benchmark::kMillisecond);

// One finished dictation kept: the insert with its index entries, then retention.
void keep_one(benchmark::State& state) {
  HistoryStore& store = *fixture().store;
  std::mt19937 random(11);
  int i = 1;
  for (auto _ : state) {
    HistoryEntry entry{.text = sentence(random, i++),
                       .time = std::chrono::system_clock::now(),
                       .duration_ms = 3000,
                       .service = "local",
                       .outcome = "typed"};
    if (!store.add(entry)) state.SkipWithError("add failed");
    if (!store.remove_older_than(std::chrono::system_clock::now() - std::chrono::days(365)))
      state.SkipWithError("retention failed");
  }
}
BENCHMARK(keep_one)->Unit(benchmark::kMillisecond);

// Deleting one entry takes its words off the disk: the index is merged each time.
void delete_one(benchmark::State& state) {
  HistoryStore& store = *fixture().store;
  std::mt19937 random(13);
  for (auto _ : state) {
    state.PauseTiming();
    HistoryEntry entry{.text = sentence(random, 1),
                       .time = std::chrono::system_clock::now(),
                       .duration_ms = 3000,
                       .service = "local",
                       .outcome = "typed"};
    if (!store.add(entry)) state.SkipWithError("add failed");
    state.ResumeTiming();
    if (!store.remove(entry.id)) state.SkipWithError("remove failed");
  }
}
BENCHMARK(delete_one)->Unit(benchmark::kMillisecond)->Iterations(5);

// The first use in a session: opening with the integrity check.
void open_store(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.open());
}
BENCHMARK(open_store)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

// The built-in engine (or, with --whisper FOLDER, the Whisper engine) and the user's vocabulary: how often each
// vocabulary word comes out of sentences that say it, with and without the vocabulary (sentences synthesised by
// espeak-ng in several voices, and one LibriVox sentence with a rarely recognised name), the word error rate over the
// LibriVox sentences with no vocabulary and with 200 unrelated entries, and the cost of a decoder that learns a
// vocabulary.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "local_service/engines/pocketsphinx.h"
#include "local_service/engines/whisper/whisper_engine.h"
#include "local_service/librivox.h"

extern "C" {
#include <flite/flite.h>
cst_voice* register_cmu_us_slt(const char*);
cst_voice* register_cmu_us_rms(const char*);
cst_voice* register_cmu_us_awb(const char*);
}

using namespace talvira::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Sentences that say the vocabulary's words.
struct Sentence {
  const char* spoken;
  std::vector<std::string> words;  // the vocabulary words it contains, as the user writes them
};
const std::vector<Sentence> kSentences = {
    {"Please send the report to Chiamaka Okonkwo before Friday.", {"Chiamaka", "Okonkwo"}},
    {"Talvira writes what I say into any window.", {"Talvira"}},
    {"We run the new service on Kubernetes every day.", {"Kubernetes"}},
    {"The database moved to Postgres last week.", {"Postgres"}},
    {"Open Grafana and look at the graph for today.", {"Grafana"}},
    {"I will meet Thandiwe at the station at noon.", {"Thandiwe"}},
    {"Okonkwo said that Talvira works well on Kubernetes.", {"Okonkwo", "Talvira", "Kubernetes"}},
    {"Mister Dashwood asked for the numbers from Grafana.", {"Dashwood", "Grafana"}},
};
const std::vector<std::string> kVocabulary = {"Talvira",  "Kubernetes", "Chiamaka Okonkwo", "Okonkwo",
                                              "Postgres", "Grafana",    "Thandiwe",         "Dashwood"};

// espeak-ng's own pronunciation rules, in the Klatt voices the model recognises best (its
// default voices come out garbled even without a vocabulary), and flite's voices, which say
// words as flite's lexicon and rules do, as the engine's pronunciations also do (so they
// favour the vocabulary).
struct Voice {
  const char* name;
  bool espeak;  // else flite
};
const Voice kVoices[] = {{"en-us+klatt", true}, {"en-us+klatt4", true}, {"en-gb-x-rp+klatt2", true},
                         {"slt", false},        {"rms", false},         {"awb", false}};

// 200 entries unrelated to the LibriVox sentences: made-up names, some of them two words.
std::vector<std::string> unrelated_vocabulary() {
  const char* syllables[] = {"ka",  "zo",  "rin", "tal", "mev", "shu", "dra", "ko", "vin", "lu",  "pex", "nor",
                             "gri", "tam", "bel", "quo", "sy",  "fen", "ur",  "da", "mok", "zel", "ti",  "bra"};
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  auto word = [&] {
    std::string w;
    const int count = 2 + static_cast<int>(next() % 2);
    for (int i = 0; i < count; ++i) w += syllables[next() % std::size(syllables)];
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
  };
  std::vector<std::string> entries;
  while (entries.size() < 200) {
    std::string entry = word();
    if (entries.size() % 4 == 3) entry += " " + word();
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  }
  return entries;
}

std::string synthesise(const std::string& text, const Voice& voice) {
  if (!voice.espeak) {
    static const std::map<std::string, cst_voice*> voices = [] {
      flite_init();
      return std::map<std::string, cst_voice*>{{"slt", register_cmu_us_slt(nullptr)},
                                               {"rms", register_cmu_us_rms(nullptr)},
                                               {"awb", register_cmu_us_awb(nullptr)}};
    }();
    // The voices speak at 16 kHz (flite's resampler copies overlapping memory, so it stays unused).
    cst_wave* wave = flite_text_to_wave(text.c_str(), voices.at(voice.name));
    if (!wave) return {};
    std::string pcm;
    if (wave->sample_rate == 16000 && wave->num_channels == 1) {
      pcm.assign(reinterpret_cast<const char*>(wave->samples), static_cast<std::size_t>(wave->num_samples) * 2);
    }
    delete_wave(wave);
    return pcm;
  }
  const std::string command =
      std::string("espeak-ng --stdout -v ") + voice.name + " '" + text +
      "' 2>/dev/null | sox -q -t wav - -r 16000 -c 1 -b 16 -e signed-integer -t raw - 2>/dev/null";
  std::string pcm;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) pcm.append(buffer, n);
    pclose(pipe);
  }
  return pcm;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The whole process's: the Whisper engine decodes on threads of its own.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Decoded {
  std::string text;
  double cpu_seconds = 0;  // feeding and finishing, decoder making included
};

Decoded transcribe(local_service::Engine& engine, const std::string& pcm, const std::vector<std::string>& vocabulary) {
  const double cpu = process_cpu_seconds();
  auto transcription = engine.begin(local_service::TranscriptionRequest("en", vocabulary));
  for (std::size_t at = 0; at < pcm.size(); at += 320) transcription->feed(std::string_view(pcm).substr(at, 320));
  auto result = transcription->finish();
  return {result ? *result : "", process_cpu_seconds() - cpu};
}

bool says(const std::string& transcript, const std::string& word) {
  const auto words = words_of(transcript);
  return std::find(words.begin(), words.end(), words_of(word).front()) != words.end();
}

}  // namespace

int main(int argc, char** argv) {
  // bench_vocabulary [--whisper MODEL_FOLDER]: the same tables for the Whisper engine, whose
  // vocabulary is the text it reads before the dictation.
  const bool whisper = argc == 3 && std::string_view(argv[1]) == "--whisper";
  std::unique_ptr<local_service::Engine> chosen;
  if (whisper) {
    auto model = local_service::whisper::load_model(argv[2], argv[2]);
    if (!model) {
      std::fprintf(stderr, "bench_vocabulary: %s\n", model.error().c_str());
      return 1;
    }
    chosen = std::make_unique<local_service::whisper::WhisperEngine>(*model);
  } else {
    auto pocketsphinx = local_service::PocketSphinxEngine::open();
    if (!pocketsphinx) {
      std::fprintf(stderr, "bench_vocabulary: %s\n", pocketsphinx.error().c_str());
      return 1;
    }
    chosen = std::move(*pocketsphinx);
  }
  auto* engine = &chosen;
  auto recordings = librivox_recordings();
  if (recordings.size() != 5) {
    std::fprintf(stderr, "bench_vocabulary: the LibriVox sentences are missing (install pocketsphinx-testdata)\n");
    return 1;
  }

  // Per word and voice family: how often it came out, of how often it was said.
  struct Tally {
    int said = 0, without = 0, with = 0;
  };
  std::map<std::string, std::map<bool, Tally>> tallies;  // word -> espeak? -> counts
  std::map<bool, std::pair<std::vector<std::string>, std::vector<std::string>>> transcripts;  // without, with
  std::map<bool, std::vector<Recording>> references;
  for (const Voice& voice : kVoices) {
    for (const auto& sentence : kSentences) {
      const std::string pcm = synthesise(sentence.spoken, voice);
      if (pcm.empty()) {
        std::fprintf(stderr, "bench_vocabulary: no audio from %s\n", voice.espeak ? "espeak-ng and sox" : "flite");
        return 1;
      }
      const auto plain = transcribe(**engine, pcm, {});
      const auto learnt = transcribe(**engine, pcm, kVocabulary);
      for (const auto& word : sentence.words) {
        Tally& tally = tallies[word][voice.espeak];
        ++tally.said;
        tally.without += says(plain.text, word) ? 1 : 0;
        tally.with += says(learnt.text, word) ? 1 : 0;
      }
      std::printf("  [%s] without: %s\n  %*s with:    %s\n", voice.name, plain.text.c_str(),
                  static_cast<int>(std::char_traits<char>::length(voice.name)) + 2, "", learnt.text.c_str());
      references[voice.espeak].push_back({"", "", words_of(sentence.spoken)});
      transcripts[voice.espeak].first.push_back(plain.text);
      transcripts[voice.espeak].second.push_back(learnt.text);
    }
  }
  std::printf("\nsynthesised speech, vocabulary of %zu entries: how often each word came out\n", kVocabulary.size());
  std::printf("  %-12s %-22s %-22s\n", "", "espeak-ng (3 voices)", "flite (3 voices)");
  std::printf("  %-12s %-10s %-11s %-10s %-11s\n", "word", "without", "with", "without", "with");
  for (auto& [word, by_family] : tallies) {
    const Tally& e = by_family[true];
    const Tally& f = by_family[false];
    std::printf("  %-12s %3d/%-6d %3d/%-7d %3d/%-6d %3d/%-7d\n", word.c_str(), e.without, e.said, e.with, e.said,
                f.without, f.said, f.with, f.said);
  }
  for (bool espeak : {true, false}) {
    std::printf("  word error rate of the %s sentences: %.3f without, %.3f with\n", espeak ? "espeak-ng" : "flite",
                word_error_rate(references[espeak], transcripts[espeak].first),
                word_error_rate(references[espeak], transcripts[espeak].second));
  }

  // Real speech: "Dashwood" is in the dictionary but rarely heard.
  const auto& dashwood = recordings[0];
  const auto plain = transcribe(**engine, dashwood.pcm, {});
  const auto learnt = transcribe(**engine, dashwood.pcm, {"Dashwood"});
  std::printf("\nLibriVox %s (\"... mister john dashwood ...\"):\n  without: %s\n  with \"Dashwood\": %s\n",
              dashwood.name.c_str(), plain.text.c_str(), learnt.text.c_str());

  // The LibriVox sentences with no vocabulary and with 200 unrelated entries, and the CPU
  // time of decoding them (on a decoder made beforehand).
  const auto unrelated = unrelated_vocabulary();
  struct Run {
    const char* what;
    const std::vector<std::string>* vocabulary;
  };
  const std::vector<std::string> none;
  for (const Run& run : {Run{"no vocabulary", &none}, Run{"200 unrelated entries", &unrelated}}) {
    transcribe(**engine, recordings[1].pcm, *run.vocabulary);  // makes the decoder
    std::vector<std::string> transcripts;
    double cpu = 0, audio = 0;
    for (const auto& recording : recordings) {
      auto decoded = transcribe(**engine, recording.pcm, *run.vocabulary);
      transcripts.push_back(decoded.text);
      cpu += decoded.cpu_seconds;
      audio += static_cast<double>(recording.pcm.size()) / 32000.0;
    }
    std::printf("\nLibriVox, %s: word error rate %.3f, CPU %.3f s per s of audio\n", run.what,
                word_error_rate(recordings, transcripts), cpu / audio);
    for (const auto& t : transcripts) std::printf("  %s\n", t.c_str());
  }

  if (whisper) return 0;  // what follows is about PocketSphinx's decoders

  // Finish -> result of a 5 s dictation fed at the pace of speech, as the stream feeds the
  // engine: with no vocabulary, with a vocabulary the first time (its decoder is made after
  // the first 2 s, while the user speaks), and with it again (a kept decoder).
  {
    std::string speech;
    while (speech.size() < 5 * 32000) {
      for (const auto& recording : recordings) speech += recording.pcm;
    }
    speech.resize(5 * 32000);
    auto paced = local_service::PocketSphinxEngine::open();
    if (!paced) return 1;
    std::printf("\nfinish -> result, 5 s dictation fed in real time:\n");
    for (const auto& [what, vocabulary] :
         {std::pair{"no vocabulary", &none}, std::pair{"200 entries, first", &unrelated},
          std::pair{"200 entries, again", &unrelated}}) {
      const double cpu = thread_cpu_seconds();
      auto transcription = (*paced)->begin(local_service::TranscriptionRequest("en", *vocabulary));
      auto next = Clock::now();
      for (std::size_t at = 0; at < speech.size(); at += 320) {
        transcription->feed(std::string_view(speech).substr(at, 320));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
      const auto finished = Clock::now();
      auto result = transcription->finish();
      std::printf("  %-20s %4.0f ms, CPU %4.0f ms per dictation%s\n", what,
                  std::chrono::duration<double, std::milli>(Clock::now() - finished).count(),
                  (thread_cpu_seconds() - cpu) * 1000, result ? "" : " (no words)");
    }
  }

  // Making a decoder that learns a vocabulary (what the first dictation with it waits for),
  // beside the plain one from the pool.
  const std::vector<std::string> one = {"Talvira"};
  for (const auto* vocabulary : {&none, &one, &kVocabulary, &unrelated}) {
    auto fresh = local_service::PocketSphinxEngine::open();
    if (!fresh) return 1;
    const auto wall = Clock::now();
    const auto decoded = transcribe(**fresh, std::string(2 * 32000, '\0'), *vocabulary);  // 2 s: decoding starts
    std::printf("%s2 s of silence on a new engine, %3zu entries: %4.0f ms wall, %4.0f ms CPU\n",
                vocabulary == &none ? "\n" : "", vocabulary->size(),
                std::chrono::duration<double, std::milli>(Clock::now() - wall).count(), decoded.cpu_seconds * 1000);
  }
  return 0;
}

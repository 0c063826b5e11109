// The Whisper engine's figures for one model folder: word error rate over the LibriVox
// sentences, key release -> result for 5 s, 30 s and 90 s dictations, each word's end ->
// its first appearance in the running guess, the encoder's GFLOP/s beside this machine's
// sgemm rate (OpenBLAS's, and the engine's own AVX-512 products' where it runs them), and
// the process's memory after load and after 1 and 20 dictations.
//
//   bench_whisper [--threads N] [--runs R] [--only SECTIONS] [--release-seconds 5,30,90] [--json] [MODEL]
//
// MODEL is a model folder or a hub id the service would find (else $TALVIRA_WHISPER_MODEL,
// else openai/whisper-base). N is the engine's compute threads (BLAS runs on one thread
// inside each); R the runs behind each median (5). SECTIONS is a comma-separated subset of
// memory,files,wer,release,live,encoder; --release-seconds the dictation lengths of the release
// section (5,30,90). --json prints the per-file figures as one JSON
// line for bench/whisper_compare.py. Run it pinned: `taskset -c 0,1 bench_whisper ...`.
#include <cblas.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local_service/engines/whisper/matmul.h"
#include "local_service/engines/whisper/model_folder.h"
#include "local_service/engines/whisper/vector_math.h"
#include "local_service/engines/whisper/whisper_engine.h"
#include "local_service/engines/whisper/workers.h"
#include "local_service/librivox.h"

#ifndef BENCH_BUILD_TYPE
#define BENCH_BUILD_TYPE "unknown"
#endif

namespace {

namespace whisper = local_service::whisper;
using talvira::testing::Recording;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytesPerSecond = 32000;  // 16 kHz s16le
constexpr std::size_t kPieceBytes = 3200;       // 100 ms, as the app streams it

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

std::vector<float> floats_of(std::string_view pcm) {
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t s = 0;
    std::memcpy(&s, pcm.data() + 2 * i, 2);
    samples[i] = static_cast<float>(s) / 32768.0F;
  }
  return samples;
}

std::string read_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Conditions -----------------------------------------------------------------------

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("model name")) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

std::string cores_used() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
  }
  return std::to_string(CPU_COUNT(&set)) + " (cpus " + list + ")";
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// ---- Memory ---------------------------------------------------------------------------

struct Memory {
  long rss_kb = 0, pss_kb = 0, pss_anon_kb = 0, pss_file_kb = 0;
};

Memory memory_now() {
  Memory m;
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key.back() != ':') {
      in.ignore(1 << 12, '\n');
      continue;
    }
    in >> value >> unit;
    if (key == "Rss:") m.rss_kb = value;
    if (key == "Pss:") m.pss_kb = value;
    if (key == "Pss_Anon:") m.pss_anon_kb = value;
    if (key == "Pss_File:") m.pss_file_kb = value;
  }
  return m;
}

void print_memory(const char* when, const Memory& m) {
  std::printf("  %-22s RSS %7.1f MB  PSS %7.1f MB  (anonymous %6.1f MB, file %6.1f MB)\n", when, m.rss_kb / 1024.0,
              m.pss_kb / 1024.0, m.pss_anon_kb / 1024.0, m.pss_file_kb / 1024.0);
}

// ---- Scoring --------------------------------------------------------------------------

// Words scored with a hyphenated word as its parts and "mr" as the reference spells it.
std::vector<std::string> normalised_words(std::string text) {
  std::replace(text.begin(), text.end(), '-', ' ');
  auto words = talvira::testing::words_of(text);
  for (auto& word : words) {
    if (word == "mr") word = "mister";
  }
  return words;
}

struct Score {
  double plain = 0, normalised = 0;
};

Score score(const std::vector<Recording>& recordings, const std::vector<std::string>& transcripts) {
  std::size_t errors = 0, words = 0;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    errors += talvira::testing::edit_distance(recordings[i].reference, normalised_words(transcripts[i]));
    words += recordings[i].reference.size();
  }
  return {talvira::testing::word_error_rate(recordings, transcripts),
          static_cast<double>(errors) / static_cast<double>(words)};
}

// The words of `hypothesis` that an alignment (longest common subsequence) with `words`
// matches, as a flag per word of `words`.
std::vector<bool> matched_words(const std::vector<std::string>& words, const std::vector<std::string>& hypothesis) {
  const std::size_t n = words.size(), m = hypothesis.size();
  std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] =
          words[i] == hypothesis[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<bool> found(n, false);
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (words[i] == hypothesis[j]) {
      found[i] = true;
      ++i;
      ++j;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return found;
}

// ---- Dictations -----------------------------------------------------------------------

// One dictation fed in 100 ms pieces as fast as they are taken.
local_service::TranscriptResult dictate_at_once(whisper::WhisperEngine& engine, std::string_view pcm) {
  auto transcription = engine.begin(local_service::TranscriptionRequest("en"));
  for (std::size_t at = 0; at < pcm.size(); at += kPieceBytes) transcription->feed(pcm.substr(at, kPieceBytes));
  return transcription->finish();
}

struct LiveRun {
  double release_ms = 0;    // finish() after the last piece
  double result_at_ms = 0;  // since the dictation began
  std::string result;
  std::vector<std::pair<double, std::string>> partials;  // each new running guess, ms since the start
};

// One dictation fed at the pace of speech: piece k (audio [k, k + 1) x 100 ms) is fed when
// its end has been spoken, and the running guess is read after each piece.
LiveRun dictate_live(whisper::WhisperEngine& engine, std::string_view pcm) {
  LiveRun run;
  auto transcription = engine.begin(local_service::TranscriptionRequest("en"));
  const auto start = Clock::now();
  std::size_t piece = 0;
  for (std::size_t at = 0; at < pcm.size(); at += kPieceBytes, ++piece) {
    const std::size_t bytes = std::min(kPieceBytes, pcm.size() - at);
    const auto spoken = std::chrono::microseconds((at + bytes) * 1000000 / kBytesPerSecond);
    std::this_thread::sleep_until(start + spoken);
    transcription->feed(pcm.substr(at, bytes));
    std::string guess = transcription->partial();
    if (run.partials.empty() || run.partials.back().second != guess) run.partials.emplace_back(ms_since(start), guess);
  }
  const auto released = Clock::now();
  auto result = transcription->finish();
  run.release_ms = ms_since(released);
  run.result_at_ms = ms_since(start);
  run.result = result ? *result : "";
  return run;
}

// The LibriVox sentences one after another with 0.5 s of silence after each, repeated:
// the dictations of the release figures are cut from it.
struct JoinedSpeech {
  std::string pcm;
  std::vector<std::size_t> gap_ends;  // byte offsets where a gap ends (the next sentence starts)
};

JoinedSpeech joined_speech(const std::vector<Recording>& recordings, std::size_t bytes) {
  JoinedSpeech out;
  while (out.pcm.size() < bytes) {
    for (const auto& r : recordings) {
      out.pcm += r.pcm;
      out.pcm += std::string(kBytesPerSecond / 2, '\0');
      out.gap_ends.push_back(out.pcm.size());
    }
  }
  return out;
}

// ---- Sections -------------------------------------------------------------------------

struct Bench {
  std::shared_ptr<const whisper::LoadedModel> model;
  std::vector<Recording> recordings;
  int runs = 5;
  bool json = false;
  std::vector<int> release_seconds{5, 30, 90};
};

void memory_section(Bench& b, const Memory& after_load) {
  std::printf("\nMemory (/proc/self/smaps_rollup; weights %.1f MB mapped from model.safetensors)\n",
              static_cast<double>(b.model->model->weight_bytes()) / (1 << 20));
  print_memory("after load", after_load);
  whisper::WhisperEngine engine(b.model);
  // Each dictation is one of the five sentences fed at once, in turn; the weights are mapped
  // once, so after the first dictation PSS should stay where it is.
  std::map<int, Memory> at;
  for (int i = 1; i <= 40; ++i) {
    (void)dictate_at_once(engine, b.recordings[static_cast<std::size_t>(i - 1) % 5].pcm);
    if (i == 1 || i == 10 || i == 20 || i == 40) {
      at[i] = memory_now();
      print_memory(("after " + std::to_string(i) + (i == 1 ? " dictation" : " dictations")).c_str(), at[i]);
    }
  }
  std::printf("  PSS growth per dictation: %.1f kB from the 1st to the 20th, %.1f kB from the 20th to the 40th\n",
              static_cast<double>(at[20].pss_kb - at[1].pss_kb) / 19.0,
              static_cast<double>(at[40].pss_kb - at[20].pss_kb) / 20.0);
}

// Each file decoded as one whole 30 s window (the reference's and faster-whisper's work for
// a short file) and as a dictation fed at once, median time per file.
void files_section(Bench& b, int threads) {
  std::printf("\nPer file, median of %d (one 30 s window with transcribe_window; a dictation fed at once)\n", b.runs);
  whisper::WhisperEngine engine(b.model);
  whisper::DecodeRequest request;
  request.language = "en";
  nlohmann::json out = {{"model", b.model->name}, {"threads", threads}, {"runs", b.runs}};
  double window_total = 0, dictation_total = 0;
  std::vector<std::string> texts;
  (void)whisper::transcribe_window(*b.model, floats_of(b.recordings[0].pcm), 3000, request);  // warm-up
  for (const auto& r : b.recordings) {
    const std::vector<float> samples = floats_of(r.pcm);
    std::vector<double> window_ms, dictation_ms;
    std::string text, dictated;
    for (int run = 0; run < b.runs; ++run) {
      auto start = Clock::now();
      const auto decoded = whisper::transcribe_window(*b.model, samples, 3000, request);
      window_ms.push_back(ms_since(start));
      text = b.model->tokenizer.decode(decoded.tokens);
      start = Clock::now();
      const auto result = dictate_at_once(engine, r.pcm);
      dictation_ms.push_back(ms_since(start));
      dictated = result ? *result : "";
    }
    const double audio_s = static_cast<double>(r.pcm.size()) / kBytesPerSecond;
    std::printf("  %s (%4.1f s)  window %7.1f ms  dictation %7.1f ms  %s\n", r.name.substr(r.name.size() - 4).c_str(),
                audio_s, median(window_ms), median(dictation_ms), text.c_str());
    out["files"][r.name] = {{"audio_s", audio_s},
                            {"window_ms", median(window_ms)},
                            {"dictation_ms", median(dictation_ms)},
                            {"text", text},
                            {"dictation_text", dictated}};
    window_total += median(window_ms);
    dictation_total += median(dictation_ms);
    texts.push_back(text);
  }
  const Score s = score(b.recordings, texts);
  std::printf("  total          window %7.1f ms  dictation %7.1f ms  (window WER %.3f, normalised %.3f)\n",
              window_total, dictation_total, s.plain, s.normalised);
  out["window_total_ms"] = window_total;
  out["dictation_total_ms"] = dictation_total;
  out["window_wer"] = s.plain;
  out["window_wer_normalised"] = s.normalised;
  if (b.json) std::printf("JSON %s\n", out.dump().c_str());
}

void wer_section(Bench& b) {
  std::printf("\nWord error rate, the five sentences as dictations fed at once in 100 ms pieces\n");
  std::printf("  (plain: words as the tests score them; normalised: hyphens split, \"mr\" -> \"mister\")\n");
  const struct {
    const char* name;
    double padding;
  } variants[] = {{"the engine (open piece: audio + 10 s)", 10.0}, {"whole 30 s window", 0.0}};
  for (const auto& variant : variants) {
    whisper::WhisperEngine engine(b.model, whisper::WhisperOptions{.window_padding_seconds = variant.padding});
    std::vector<std::string> texts;
    for (const auto& r : b.recordings) {
      auto result = dictate_at_once(engine, r.pcm);
      texts.push_back(result ? *result : "");
    }
    const Score s = score(b.recordings, texts);
    std::printf("  %-40s plain %.3f  normalised %.3f\n", variant.name, s.plain, s.normalised);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto& name = b.recordings[i].name;
      std::printf("    %s: %s\n", name.substr(name.size() - 4).c_str(), texts[i].c_str());
    }
  }
}

void release_section(Bench& b) {
  std::printf(
      "\nKey release -> result (finish()), median of %d [min max]; LibriVox sentences joined with 0.5 s of "
      "silence\n",
      b.runs);
  whisper::WhisperEngine engine(b.model);
  const JoinedSpeech speech = joined_speech(b.recordings, 100 * kBytesPerSecond);
  for (const int seconds : b.release_seconds) {
    const std::size_t target = static_cast<std::size_t>(seconds) * kBytesPerSecond;
    // In speech: cut at exactly N s, mid-word. After a pause: cut where the gap nearest N s
    // ends, 0.5 s after a whole sentence.
    std::size_t pause_end = speech.gap_ends.front();
    for (const std::size_t end : speech.gap_ends) {
      const auto distance = [&](std::size_t at) { return at > target ? at - target : target - at; };
      if (distance(end) < distance(pause_end)) pause_end = end;
    }
    const struct {
      const char* ending;
      std::string_view pcm;
    } cuts[] = {{"ends in speech", std::string_view(speech.pcm).substr(0, target)},
                {"ends after 0.5 s pause", std::string_view(speech.pcm).substr(0, pause_end)}};
    for (const auto& cut : cuts) {
      std::vector<double> live, at_once;
      for (int run = 0; run < b.runs; ++run) live.push_back(dictate_live(engine, cut.pcm).release_ms);
      for (int run = 0; run < b.runs; ++run) {
        auto transcription = engine.begin(local_service::TranscriptionRequest("en"));
        for (std::size_t at = 0; at < cut.pcm.size(); at += kPieceBytes)
          transcription->feed(cut.pcm.substr(at, kPieceBytes));
        const auto start = Clock::now();
        (void)transcription->finish();
        at_once.push_back(ms_since(start));
      }
      std::printf("  %2d s %-23s (%5.1f s)  real time %7.1f ms [%6.1f %6.1f]   all at once %7.1f ms [%6.1f %6.1f]\n",
                  seconds, cut.ending, static_cast<double>(cut.pcm.size()) / kBytesPerSecond, median(live),
                  *std::min_element(live.begin(), live.end()), *std::max_element(live.begin(), live.end()),
                  median(at_once), *std::min_element(at_once.begin(), at_once.end()),
                  *std::max_element(at_once.begin(), at_once.end()));
    }
  }
}

// Live words. A word's end is estimated without the reference: the audio of each sentence is
// decoded in prefixes growing by 100 ms, each as the engine decodes its open piece (audio +
// the engine's padding), and a word of the whole sentence's transcript ends at the shortest
// prefix from which every longer prefix's words hold it (matched by an alignment). Then the
// sentence is dictated at the pace of speech and the word's latency is the time of the first
// running guess that holds it minus its end; a word no guess held counts with the result.
void live_section(Bench& b) {
  constexpr double kPaddingSeconds = 10.0;  // the engine's default for the open piece
  std::printf(
      "\nLive words: word end (from decoding prefixes growing by 100 ms) -> first running guess that holds it\n");
  whisper::WhisperEngine engine(b.model);
  whisper::DecodeRequest request;
  request.language = "en";
  std::vector<double> latencies, all_latencies;
  std::size_t words = 0, only_in_result = 0, never = 0;
  for (const auto& r : b.recordings) {
    const std::vector<float> samples = floats_of(r.pcm);
    const auto decode_prefix = [&](std::size_t count) {
      const int frames = std::min(3000, static_cast<int>((count + 159) / 160 + kPaddingSeconds * 100) / 2 * 2);
      const auto decoded =
          whisper::transcribe_window(*b.model, std::span<const float>(samples.data(), count), frames, request);
      return talvira::testing::words_of(b.model->tokenizer.decode(decoded.tokens));
    };
    const std::vector<std::string> final_words = decode_prefix(samples.size());
    std::vector<double> ends(final_words.size(), -1);  // ms of audio
    std::vector<bool> held_by_all_longer(final_words.size(), true);
    std::vector<std::size_t> prefixes;
    for (std::size_t count = 1600; count < samples.size(); count += 1600) prefixes.push_back(count);
    prefixes.push_back(samples.size());
    for (std::size_t p = prefixes.size(); p-- > 0;) {
      const auto found = p + 1 == prefixes.size() ? std::vector<bool>(final_words.size(), true)
                                                  : matched_words(final_words, decode_prefix(prefixes[p]));
      for (std::size_t i = 0; i < final_words.size(); ++i) {
        held_by_all_longer[i] = held_by_all_longer[i] && found[i];
        if (held_by_all_longer[i]) ends[i] = static_cast<double>(prefixes[p]) / 16.0;
      }
    }
    for (int run = 0; run < std::max(1, b.runs / 2); ++run) {
      const LiveRun live = dictate_live(engine, r.pcm);
      std::vector<double> seen(final_words.size(), -1);
      for (const auto& [at, guess] : live.partials) {
        const auto found = matched_words(final_words, talvira::testing::words_of(guess));
        for (std::size_t i = 0; i < final_words.size(); ++i) {
          if (found[i] && seen[i] < 0) seen[i] = at;
        }
      }
      const auto in_result = matched_words(final_words, talvira::testing::words_of(live.result));
      for (std::size_t i = 0; i < final_words.size(); ++i) {
        ++words;
        if (seen[i] >= 0) {
          latencies.push_back(seen[i] - ends[i]);
          all_latencies.push_back(seen[i] - ends[i]);
        } else if (in_result[i]) {
          ++only_in_result;
          all_latencies.push_back(live.result_at_ms - ends[i]);
        } else {
          ++never;
        }
      }
    }
  }
  std::printf(
      "  %zu words over %d run(s) of the five sentences: %zu first seen in a running guess, %zu only in the "
      "result, %zu in neither\n",
      words, std::max(1, b.runs / 2), latencies.size(), only_in_result, never);
  std::printf("  in a running guess:    median %6.0f ms  90th percentile %6.0f ms\n", median(latencies),
              percentile(latencies, 0.9));
  std::printf("  guess or result:       median %6.0f ms  90th percentile %6.0f ms\n", median(all_latencies),
              percentile(all_latencies, 0.9));
}

double sgemm_gflops(int m, int n, int k, int runs,
                    const std::function<void(const float*, const float*, float*)>& gemm) {
  std::vector<float> a(static_cast<std::size_t>(m) * k, 0.5F), w(static_cast<std::size_t>(n) * k, 0.25F),
      c(static_cast<std::size_t>(m) * n);
  gemm(a.data(), w.data(), c.data());  // warm-up
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    gemm(a.data(), w.data(), c.data());
    seconds.push_back(ms_since(start) / 1000.0);
  }
  return 2.0 * m * n * k / median(seconds) / 1e9;
}

void encoder_section(Bench& b, int threads) {
  const whisper::ModelConfig& c = b.model->model->config();
  const double p = c.max_source_positions, d = c.d_model, frames = 2.0 * p;
  // Multiply-adds count two FLOPs; layer norms, GELU, softmax and the residual adds (well
  // under 1 %) are left out.
  const double conv = 2 * frames * (c.n_mels * 3.0) * d + 2 * p * (3 * d) * d;
  const double projections = c.encoder_layers * 4 * 2 * p * d * d;
  const double attention = c.encoder_layers * 2 * 2 * p * p * d;
  const double mlp = c.encoder_layers * 2 * 2 * p * d * c.encoder_ffn;
  const double flops = conv + projections + attention + mlp;
  std::printf(
      "\nEncoder, one 30 s window (%d layers, d_model %d, ffn %d, %d positions): %.1f GFLOP "
      "(convs %.1f, projections %.1f, attention %.1f, MLPs %.1f)\n",
      c.encoder_layers, c.d_model, c.encoder_ffn, c.max_source_positions, flops / 1e9, conv / 1e9, projections / 1e9,
      attention / 1e9, mlp / 1e9);

  const JoinedSpeech speech = joined_speech(b.recordings, 30 * kBytesPerSecond);
  const std::vector<float> samples = floats_of(std::string_view(speech.pcm).substr(0, 30 * kBytesPerSecond));
  const std::vector<float> mel = b.model->front_end->log_mel(samples, 3000);
  (void)b.model->model->encode(mel, 3000);  // warm-up
  std::vector<double> seconds;
  for (int run = 0; run < b.runs; ++run) {
    const auto start = Clock::now();
    (void)b.model->model->encode(mel, 3000);
    seconds.push_back(ms_since(start) / 1000.0);
  }
  const double encoder_rate = flops / median(seconds) / 1e9;
  std::printf("  encode: %.1f ms median of %d -> %.1f GFLOP/s\n", median(seconds) * 1000, b.runs, encoder_rate);

  // The machine's rate for the encoder's shapes: OpenBLAS on its own threads, and split along
  // the outputs over the engine's threads with one BLAS thread each, as the engine splits.
  const int m = c.max_source_positions;
  const struct {
    const char* what;
    int n, k;
  } shapes[] = {{"projection", c.d_model, c.d_model},
                {"MLP in", c.encoder_ffn, c.d_model},
                {"MLP out", c.d_model, c.encoder_ffn}};
  double best_blas = 0, best_own = 0;
  for (const auto& shape : shapes) {
    const auto plain = [&](const float* a, const float* w, float* out) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, shape.n, shape.k, 1.0F, a, shape.k, w, shape.k, 0.0F, out,
                  shape.n);
    };
    const auto split = [&](const float* a, const float* w, float* out) {
      const int parts = whisper::compute_threads() * 2;
      const int step = ((shape.n + parts - 1) / parts + 15) / 16 * 16;
      whisper::run_tasks((shape.n + step - 1) / step, [&](int i) {
        const int first = i * step, width = std::min(shape.n, first + step) - first;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, width, shape.k, 1.0F, a, shape.k,
                    w + static_cast<std::size_t>(first) * shape.k, shape.k, 0.0F, out + first, shape.n);
      });
    };
    openblas_set_num_threads(1);
    const double one = sgemm_gflops(m, shape.n, shape.k, b.runs, plain);
    openblas_set_num_threads(threads);
    const double own = sgemm_gflops(m, shape.n, shape.k, b.runs, plain);
    openblas_set_num_threads(1);
    // OpenBLAS's threads keep spinning for a while after its last product, on the cores
    // the engine's threads need next.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double engine_split = sgemm_gflops(m, shape.n, shape.k, b.runs, split);
    best_blas = std::max({best_blas, own, engine_split});
    std::printf(
        "  sgemm %-10s %4dx%4dx%4d  1 thread %6.1f  OpenBLAS %d threads %6.1f  split over %d x 1 %6.1f "
        "GFLOP/s\n",
        shape.what, m, shape.n, shape.k, one, threads, own, whisper::compute_threads(), engine_split);
    if (!whisper::own_products_available()) continue;
    // The engine's own AVX-512 products on the same shape: the weights in panels, on one
    // thread and split along the rows over the engine's threads as its encoder splits them.
    const std::vector<float> weights(static_cast<std::size_t>(shape.n) * shape.k, 0.25F);
    const whisper::PanelMatrix panels(weights.data(), shape.n, shape.k, shape.k);
    const auto own_one = [&](const float* a, const float*, float* out) {
      whisper::multiply(a, m, shape.k, panels, 0, shape.n, out, shape.n);
    };
    const auto own_split = [&](const float* a, const float*, float* out) {
      const int parts = whisper::compute_threads() * 2;
      const int step = ((m + parts - 1) / parts + 13) / 14 * 14;
      whisper::run_tasks((m + step - 1) / step, [&](int i) {
        const int first = i * step, rows = std::min(m, first + step) - first;
        whisper::multiply(a + static_cast<std::size_t>(first) * shape.k, rows, shape.k, panels, 0, shape.n,
                          out + static_cast<std::size_t>(first) * shape.n, shape.n);
      });
    };
    const double mine = sgemm_gflops(m, shape.n, shape.k, b.runs, own_one);
    const double mine_split = sgemm_gflops(m, shape.n, shape.k, b.runs, own_split);
    best_own = std::max(best_own, mine_split);
    std::printf("        %-10s %14s  the engine's own AVX-512: 1 thread %6.1f  split over %d x 1 %6.1f GFLOP/s\n", "",
                "", mine, whisper::compute_threads(), mine_split);
  }
  std::printf("  encoder / best OpenBLAS sgemm with %d thread(s): %.2f\n", threads, encoder_rate / best_blas);
  if (best_own > 0) {
    std::printf("  encoder / best product rate (OpenBLAS or the engine's own) with %d thread(s): %.2f\n", threads,
                encoder_rate / std::max(best_blas, best_own));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  Bench b;
  std::set<std::string> sections{"memory", "files", "wer", "release", "live", "encoder"};
  std::string choice;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--runs" && i + 1 < argc) {
      b.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      sections.clear();
      std::istringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) sections.insert(name);
    } else if (arg == "--release-seconds" && i + 1 < argc) {
      b.release_seconds.clear();
      std::istringstream list(argv[++i]);
      for (std::string value; std::getline(list, value, ',');)
        b.release_seconds.push_back(std::max(1, std::atoi(value.c_str())));
    } else if (arg == "--json") {
      b.json = true;
    } else if (!arg.starts_with("--") && choice.empty()) {
      choice = arg;
    } else {
      std::fprintf(stderr,
                   "usage: bench_whisper [--threads N] [--runs R] [--only memory,files,wer,release,live,encoder] "
                   "[--release-seconds 5,30,90] [--json] [MODEL_FOLDER_OR_HUB_ID]\n");
      return 2;
    }
  }
  if (choice.empty()) {
    const char* env = std::getenv("TALVIRA_WHISPER_MODEL");
    choice = env != nullptr && *env != '\0' ? env : "openai/whisper-base";
  }
  std::filesystem::path folder = choice;
  if (!std::filesystem::is_directory(folder)) {
    auto found = whisper::find_model_folder(choice);
    if (!found) {
      std::fprintf(stderr, "bench_whisper: %s\n", found.error().c_str());
      return 1;
    }
    folder = *found;
  }
  b.recordings = talvira::testing::librivox_recordings();
  if (b.recordings.size() != 5) {
    std::fprintf(stderr, "bench_whisper: the LibriVox sentences are missing (install pocketsphinx-testdata)\n");
    return 1;
  }

  whisper::set_compute_threads(threads);
  const auto load_start = Clock::now();
  auto model = whisper::load_model(folder, choice);
  const double load_ms = ms_since(load_start);
  if (!model) {
    std::fprintf(stderr, "bench_whisper: %s\n", model.error().c_str());
    return 1;
  }
  b.model = *model;
  const Memory after_load = memory_now();
  const whisper::ModelConfig& c = b.model->model->config();

  std::printf("bench_whisper, conditions\n");
  std::printf("  CPU            %s; %u online\n", cpu_model().c_str(), std::thread::hardware_concurrency());
  std::printf("  cores used     %s\n", cores_used().c_str());
  const int compute_threads = whisper::compute_threads();  // starts the workers, which set BLAS to one thread
  std::printf("  threads        %d engine compute thread(s), OpenBLAS %d thread(s) inside each\n", compute_threads,
              openblas_get_num_threads());
  std::printf("  arithmetic     %s exp and GELU; matrix products %s\n",
              whisper::vector_path_name(whisper::vector_path()),
              whisper::own_products_available() && whisper::vector_path() == whisper::VectorPath::avx512
                  ? "the engine's own AVX-512 kernels (weights in panels)"
                  : "OpenBLAS");
  std::printf("  OpenBLAS       %s (core %s); OPENBLAS_NUM_THREADS=%s\n", openblas_get_config(),
              openblas_get_corename(),
              std::getenv("OPENBLAS_NUM_THREADS") != nullptr ? std::getenv("OPENBLAS_NUM_THREADS") : "(unset)");
  std::printf("  model          %s (%s): d_model %d, %d+%d layers, %.1f MB of weights, loaded in %.0f ms\n",
              choice.c_str(), folder.c_str(), c.d_model, c.encoder_layers, c.decoder_layers,
              static_cast<double>(b.model->model->weight_bytes()) / (1 << 20), load_ms);
  std::printf("  build          %s%s\n", BENCH_BUILD_TYPE,
#ifdef NDEBUG
              ", NDEBUG"
#else
              ", assertions on"
#endif
  );
  std::printf("  load average   %s (start)\n", load_average().c_str());
  std::fflush(stdout);

  const auto run = [&](const char* name, const std::function<void()>& section) {
    if (!sections.contains(name)) return;
    section();
    std::fflush(stdout);
  };
  run("memory", [&] { memory_section(b, after_load); });
  run("files", [&] { files_section(b, threads); });
  run("wer", [&] { wer_section(b); });
  run("release", [&] { release_section(b); });
  run("live", [&] { live_section(b); });
  run("encoder", [&] { encoder_section(b, threads); });
  std::printf("\n  load average   %s (end)\n", load_average().c_str());
  return 0;
}

#include "local_service/engines/whisper/whisper_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

namespace local_service::whisper {
namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kWindowSamples = 30 * kRate;
constexpr std::size_t kLongestPiece = 28 * kRate;  // a piece closes once this much is waiting
constexpr std::size_t kCutSpan = 8 * kRate;        // ... at the quietest moment of its last 8 s
constexpr std::size_t kFrame = 320;                // 20 ms, for levels
constexpr int kFullWindowFrames = 3000;
constexpr auto kGuessInterval = std::chrono::milliseconds(400);
constexpr std::size_t kGuessGrowth = kRate / 4;  // a new guess once 250 ms more have arrived
// A piece whose first step says "no speech" this surely, and whose words the decoder did not
// believe either, is taken as silence (the values the model's authors use).
constexpr float kNoSpeechProbability = 0.6F;
constexpr float kDoubtfulLogProbability = -1.0F;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::vector<float> frame_levels(std::span<const float> samples) {
  std::vector<float> levels;
  for (std::size_t at = 0; at + kFrame <= samples.size(); at += kFrame) {
    double energy = 0;
    for (std::size_t i = at; i < at + kFrame; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    levels.push_back(static_cast<float>(10.0 * std::log10(energy / kFrame + 1e-12)));
  }
  return levels;
}

// Where a piece of samples[0, end) should close: the middle of its quietest 100 ms in the
// last kCutSpan, so no word is cut.
std::size_t quietest_cut(std::span<const float> samples, std::size_t end) {
  const std::size_t from = end > kCutSpan ? end - kCutSpan : 0;
  const auto levels = frame_levels(samples.subspan(from, end - from));
  constexpr std::size_t kRun = 5;
  if (levels.size() < kRun) return end;
  std::size_t best = 0;
  float best_sum = INFINITY;
  for (std::size_t i = 0; i + kRun <= levels.size(); ++i) {
    float sum = 0;
    for (std::size_t j = i; j < i + kRun; ++j) sum += levels[j];
    if (sum <= best_sum) {  // the latest of equally quiet moments: longer pieces
      best_sum = sum;
      best = i;
    }
  }
  return from + (best + kRun / 2) * kFrame + kFrame / 2;
}

// True when nothing in piece[from, end) rises off the piece's own floor (the speech gate's
// measure): what came after `from` adds no words.
bool quiet_after(std::span<const float> piece, std::size_t from) {
  if (from > piece.size()) return false;
  const auto levels = frame_levels(piece);
  if (levels.empty()) return true;
  std::vector<float> sorted = levels;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10), sorted.end());
  const float threshold = std::max(sorted[sorted.size() / 10] + 10.0F, -70.0F);
  for (std::size_t frame = from / kFrame; frame < levels.size(); ++frame) {
    if (levels[frame] > threshold) return false;
  }
  return true;
}

int frames_for(std::size_t samples, double padding_seconds) {
  if (padding_seconds <= 0) return kFullWindowFrames;
  const auto audio_frames = static_cast<int>((samples + 159) / 160);
  int frames = audio_frames + static_cast<int>(padding_seconds * 100);
  frames += frames % 2;
  return std::min(frames, kFullWindowFrames);
}

std::string language_code(const std::string& language) {
  std::string code;
  for (char c : language) {
    if (c == '-' || c == '_') break;
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return code.empty() ? "auto" : code;
}

// MemAvailable of /proc/meminfo, in bytes; nothing when it cannot be read.
std::optional<std::size_t> available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::size_t kilobytes = 0;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit) {
    if (key == "MemAvailable:") return kilobytes * 1024;
  }
  return std::nullopt;
}

class RefusedLanguage final : public Transcription {
 public:
  explicit RefusedLanguage(std::string sentence) : sentence_(std::move(sentence)) {}
  void feed(std::string_view) override {}
  TranscriptResult finish() override { return std::unexpected(TranscriptFailure{"unsupported_language", sentence_}); }

 private:
  std::string sentence_;
};

// One dictation. feed, partial and finish come from the dictation's worker sequence; the
// background thread decodes finished pieces and running guesses; cancel from anywhere.
class WhisperTranscription final : public Transcription {
 public:
  WhisperTranscription(std::shared_ptr<const LoadedModel> model, WhisperOptions options, DecodeRequest request)
      : model_(std::move(model)), options_(options), request_(std::move(request)) {
    worker_ = std::thread([this] { run(); });
  }

  ~WhisperTranscription() override {
    cancel();
    if (worker_.joinable()) worker_.join();
  }

  void feed(std::string_view pcm) override {
    std::lock_guard lock(mutex_);
    std::size_t at = 0;
    if (has_odd_ && !pcm.empty()) {
      push_sample(odd_, pcm[0]);
      has_odd_ = false;
      at = 1;
    }
    for (; at + 1 < pcm.size(); at += 2) push_sample(pcm[at], pcm[at + 1]);
    if (at < pcm.size()) {
      odd_ = pcm[at];
      has_odd_ = true;
    }
    wake_.notify_all();
  }

  std::string partial() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> parts = pieces_;
    parts.push_back(guess_text_);
    return joined(parts);
  }

  TranscriptResult finish() override {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
      // A running guess whose audio holds everything but the quiet at the end is already
      // the result: it goes on to its end instead of being started again.
      const std::span<const float> rest(samples_.data() + committed_, samples_.size() - committed_);
      if (!(guessing_until_ > committed_ && quiet_after(rest, guessing_until_ - committed_))) stop_guess_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (cancelled_) return std::unexpected(TranscriptFailure{"engine_failed", "The dictation was cancelled."});
    // Only this thread touches the record now.
    while (samples_.size() - committed_ > kLongestPiece) close_piece();
    const std::span<const float> rest(samples_.data() + committed_, samples_.size() - committed_);
    // The latest guess stands when nothing but quiet came after it: the user stopped
    // speaking before the release, as most do.
    std::string text;
    if (guess_complete_ && guessed_until_ >= committed_ && quiet_after(rest, guessed_until_ - committed_)) {
      text = guess_text_;
    } else {
      text = decode_piece(rest, frames_for(rest.size(), options_.window_padding_seconds), guess_tokens_, &cancelled_,
                          nullptr);
    }
    if (cancelled_) return std::unexpected(TranscriptFailure{"engine_failed", "The dictation was cancelled."});
    pieces_.push_back(std::move(text));
    std::string transcript = joined(pieces_);
    if (transcript.empty()) return std::unexpected(no_speech());
    return transcript;
  }

  void cancel() override {
    cancelled_ = true;
    stop_guess_ = true;
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }

 private:
  void push_sample(char low, char high) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(low)) |
                                                 (static_cast<std::uint16_t>(static_cast<unsigned char>(high)) << 8));
    samples_.push_back(static_cast<float>(value) / 32768.0F);
  }

  // The words of one piece, or "" when it holds no speech; `tokens` receives its tokens.
  std::string decode_piece(std::span<const float> piece, int frames, const std::vector<int>& draft,
                           const std::atomic<bool>* stop, std::vector<int>* tokens) const {
    if (!sounds_like_speech(piece)) return {};
    DecodeRequest request = request_;
    request.draft = draft;
    const Decoded decoded = transcribe_window(*model_, piece, frames, request, stop);
    if (decoded.stopped) return {};
    if (decoded.no_speech_probability > kNoSpeechProbability &&
        decoded.average_log_probability < kDoubtfulLogProbability)
      return {};
    if (tokens != nullptr) *tokens = decoded.tokens;
    return trimmed(model_->tokenizer.decode(decoded.tokens));
  }

  // Decodes the next finished piece with the whole window; called with the record owned by
  // this thread (the worker, or finish once the worker is gone) apart from new samples.
  void close_piece() {
    std::vector<float> piece;
    {
      std::lock_guard lock(mutex_);
      const std::span<const float> waiting(samples_.data() + committed_, samples_.size() - committed_);
      const std::size_t cut = quietest_cut(waiting, std::min(waiting.size(), kLongestPiece));
      piece.assign(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    std::string text = decode_piece(piece, kFullWindowFrames, {}, &cancelled_, nullptr);
    std::lock_guard lock(mutex_);
    committed_ += piece.size();
    pieces_.push_back(std::move(text));
    guess_tokens_.clear();
    guess_text_.clear();
    guess_complete_ = false;
    guessed_until_ = committed_;
  }

  void run() {
    auto last_guess = std::chrono::steady_clock::now() - kGuessInterval;
    while (true) {
      std::vector<float> open_piece;
      std::vector<int> draft;
      {
        std::unique_lock lock(mutex_);
        const auto ready = [&] {
          if (finishing_ || cancelled_) return true;
          if (samples_.size() - committed_ > kLongestPiece) return true;
          return options_.partials && samples_.size() >= guessed_until_ + kGuessGrowth &&
                 std::chrono::steady_clock::now() - last_guess >= kGuessInterval;
        };
        while (!ready()) wake_.wait_for(lock, kGuessInterval / 4);
        if (finishing_ || cancelled_) return;
        if (samples_.size() - committed_ <= kLongestPiece) {
          open_piece.assign(samples_.begin() + static_cast<std::ptrdiff_t>(committed_), samples_.end());
          draft = guess_tokens_;
          guessing_until_ = samples_.size();
        }
      }
      if (open_piece.empty()) {
        close_piece();
        continue;
      }
      last_guess = std::chrono::steady_clock::now();
      std::vector<int> tokens;
      std::string text = decode_piece(open_piece, frames_for(open_piece.size(), options_.window_padding_seconds), draft,
                                      &stop_guess_, &tokens);
      std::lock_guard lock(mutex_);
      guessing_until_ = 0;
      if (stop_guess_) return;
      guess_tokens_ = std::move(tokens);
      guess_text_ = std::move(text);
      guess_complete_ = true;
      guessed_until_ = committed_ + open_piece.size();
    }
  }

  const std::shared_ptr<const LoadedModel> model_;
  const WhisperOptions options_;
  const DecodeRequest request_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stop_guess_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_ while the worker runs:
  std::vector<float> samples_;
  char odd_ = 0;
  bool has_odd_ = false;
  bool finishing_ = false;
  std::size_t committed_ = 0;        // samples in finished pieces
  std::vector<std::string> pieces_;  // their words
  std::vector<int> guess_tokens_;    // the open piece's latest guess
  std::string guess_text_;
  bool guess_complete_ = false;  // the guess was decoded to its end, not stopped
  std::size_t guessed_until_ = 0;
  std::size_t guessing_until_ = 0;  // the end of the running guess's audio; 0 when none runs
  std::thread worker_;
};

}  // namespace

std::expected<std::shared_ptr<const LoadedModel>, std::string> load_model(const std::filesystem::path& folder,
                                                                          const std::string& name) {
  const auto refused = [&](const std::string& why) {
    return std::unexpected("The Whisper model " + name + " could not be loaded. " + why);
  };
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    return refused("Its folder " + folder.string() + " does not exist.");
  auto model = Model::load(folder);
  if (!model) return refused(model.error());
  // Weights that do not fit beside what runs already would only push everything out of
  // memory; the sentence says what is needed.
  if (const auto available = available_memory(); available && (*model)->weight_bytes() > *available) {
    return refused("It needs " + std::to_string((*model)->weight_bytes() >> 20) + " MB of memory and " +
                   std::to_string(*available >> 20) + " MB are free; choose a smaller model.");
  }
  auto tokenizer = Tokenizer::load(folder);
  if (!tokenizer) return refused(tokenizer.error());
  auto loaded = std::make_shared<LoadedModel>(LoadedModel{name, std::move(*model), nullptr, std::move(*tokenizer), {}});
  auto rules = load_generation_rules(folder, loaded->tokenizer, loaded->model->config());
  if (!rules) return refused(rules.error());
  loaded->rules = std::move(*rules);
  auto front_end = load_front_end_config(folder / "preprocessor_config.json", loaded->model->config().n_mels);
  if (!front_end) return refused(front_end.error());
  if (front_end->chunk_samples != static_cast<int>(kWindowSamples) || front_end->sample_rate != static_cast<int>(kRate))
    return refused("Its preprocessor_config.json describes another audio window than 30 s at 16 kHz.");
  loaded->front_end = std::make_unique<FrontEnd>(std::move(*front_end));
  return std::shared_ptr<const LoadedModel>(std::move(loaded));
}

Decoded transcribe_window(const LoadedModel& model, std::span<const float> samples, int frames,
                          const DecodeRequest& request, const std::atomic<bool>* stop) {
  const std::vector<float> mel = model.front_end->log_mel(samples, frames);
  const std::vector<float> encoded = model.model->encode(mel, frames, stop);
  if (encoded.empty()) {
    Decoded stopped;
    stopped.stopped = true;
    return stopped;
  }
  return greedy_decode(*model.model, model.rules, encoded, frames / 2, request, stop);
}

std::vector<int> vocabulary_prompt(const LoadedModel& model, const std::vector<std::string>& vocabulary) {
  std::vector<int> prompt;
  const auto room = static_cast<std::size_t>(max_prompt_tokens(model.rules));
  bool first = true;
  for (const auto& entry : vocabulary) {
    const std::string word = trimmed(entry);
    if (word.empty()) continue;
    const std::vector<int> tokens = model.tokenizer.encode((first ? " " : ", ") + word);
    if (prompt.size() + tokens.size() > room) break;
    prompt.insert(prompt.end(), tokens.begin(), tokens.end());
    first = false;
  }
  return prompt;
}

bool sounds_like_speech(std::span<const float> samples) {
  std::vector<float> levels = frame_levels(samples);
  if (levels.empty()) return false;
  std::vector<float> sorted = levels;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10), sorted.end());
  const float floor = sorted[sorted.size() / 10];
  // Louder than the floor by 10 dB, and than -70 dBFS (which no microphone's own noise is
  // below): at least 300 ms of it, with a stretch of 100 ms (a key tap is shorter).
  const float threshold = std::max(floor + 10.0F, -70.0F);
  std::size_t loud = 0;
  std::size_t run = 0;
  std::size_t longest = 0;
  for (const float level : levels) {
    if (level > threshold) {
      ++loud;
      longest = std::max(longest, ++run);
    } else {
      run = 0;
    }
  }
  if (loud < 15 || longest < 5) return false;
  // And voiced: a voice repeats itself at its pitch (80-400 Hz) for tens of milliseconds,
  // which breath, hiss, clatter and rumble do not.
  constexpr std::size_t kWindow = 480;
  constexpr std::size_t kShortestLag = 40;
  constexpr std::size_t kLongestLag = 200;
  constexpr std::size_t kVoicedFrames = 6;
  std::size_t voiced = 0;
  for (std::size_t frame = 0; frame < levels.size(); ++frame) {
    if (levels[frame] <= threshold) continue;
    const std::size_t at = frame * kFrame;
    if (at + kWindow + kLongestLag > samples.size()) break;
    const float* x = samples.data() + at;
    double own = 0;
    for (std::size_t i = 0; i < kWindow; ++i) own += static_cast<double>(x[i]) * x[i];
    double best = 0;
    std::size_t best_lag = 0;
    double shifted = 0;
    for (std::size_t i = kShortestLag; i < kShortestLag + kWindow; ++i) shifted += static_cast<double>(x[i]) * x[i];
    for (std::size_t lag = kShortestLag; lag <= kLongestLag; ++lag) {
      double product = 0;
      for (std::size_t i = 0; i < kWindow; ++i) product += static_cast<double>(x[i]) * x[i + lag];
      const double r = product / std::sqrt(own * shifted + 1e-20);
      if (r > best) {
        best = r;
        best_lag = lag;
      }
      shifted += static_cast<double>(x[lag + kWindow]) * x[lag + kWindow] - static_cast<double>(x[lag]) * x[lag];
    }
    // A peak at the shortest lag is a slope, not a pitch (a hum, a rumble).
    if (best > 0.6 && best_lag > kShortestLag && ++voiced >= kVoicedFrames) return true;
  }
  return false;
}

WhisperEngine::WhisperEngine(std::shared_ptr<const LoadedModel> model, WhisperOptions options)
    : model_(std::move(model)), options_(options) {}

std::unique_ptr<Transcription> WhisperEngine::begin(const TranscriptionRequest& request) {
  std::string language = language_code(request.language);
  const GenerationRules& rules = model_->rules;
  if (!rules.multilingual) {
    if (language != "auto" && language != "en") {
      return std::make_unique<RefusedLanguage>("The Whisper model " + model_->name +
                                               " understands only English. Choose English or automatic as the "
                                               "speaking language, or a model that knows every language.");
    }
    language = "en";
  } else if (language != "auto" && !rules.languages.contains(language)) {
    return std::make_unique<RefusedLanguage>("The Whisper model " + model_->name +
                                             " does not know the speaking language \"" + language + "\".");
  }
  DecodeRequest decode;
  decode.language = language;
  decode.prompt = vocabulary_prompt(*model_, request.vocabulary);
  return std::make_unique<WhisperTranscription>(model_, options_, std::move(decode));
}

}  // namespace local_service::whisper

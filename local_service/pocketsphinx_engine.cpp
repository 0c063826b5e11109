#include "local_service/pocketsphinx_engine.h"

#include <pocketsphinx.h>
#include <err.h>   // sphinxbase's, found first on the include path
#include <feat.h>  // the same

#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

namespace local_service {

static_assert(std::endian::native == std::endian::little, "the stream's samples are little-endian");

namespace {

constexpr const char* kOnlyEnglish =
    "The local service understands only English. Choose English or automatic as the speaking language.";

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// The words that stand for punctuation when spoken punctuation is on, and what they write.
// A mark is attached to the word before it; a sentence end capitalises the next word.
struct SpokenMark {
  std::array<std::string_view, 2> words;  // the second is empty for one-word marks
  std::string_view mark;
  bool ends_sentence = false;
  bool is_break = false;  // a line break: the next word follows without a space
};
constexpr SpokenMark kSpokenMarks[] = {
    {{"comma", ""}, ","},
    {{"period", ""}, ".", true},
    {{"full", "stop"}, ".", true},
    {{"question", "mark"}, "?", true},
    {{"exclamation", "mark"}, "!", true},
    {{"colon", ""}, ":"},
    {{"new", "line"}, "\n", false, true},
    {{"new", "paragraph"}, "\n\n", true, true},
};

// The spoken mark that starts at words[at], if any.
const SpokenMark* spoken_mark(const std::vector<std::string>& words, std::size_t at) {
  for (const auto& mark : kSpokenMarks) {
    if (words[at] != mark.words[0]) continue;
    if (mark.words[1].empty()) return &mark;
    if (at + 1 < words.size() && words[at + 1] == mark.words[1]) return &mark;
  }
  return nullptr;
}

}  // namespace

std::string written_text(std::string_view hypothesis, SpokenPunctuation punctuation) {
  std::vector<std::string> words;
  {
    std::istringstream in{std::string(hypothesis)};
    for (std::string word; in >> word;) words.push_back(word);
  }
  std::string out;
  bool capitalise = true;  // the first word, and the first after a sentence end
  for (std::size_t at = 0; at < words.size(); ++at) {
    if (punctuation == SpokenPunctuation::On) {
      if (const SpokenMark* mark = spoken_mark(words, at)) {
        out += mark->mark;
        capitalise = capitalise || mark->ends_sentence;
        if (!mark->words[1].empty()) ++at;
        continue;
      }
    }
    // PocketSphinx words are lower case: sentences start with a capital and "I" is one.
    std::string word = words[at];
    if (word == "i" || word.starts_with("i'")) word[0] = 'I';
    if (capitalise) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    capitalise = false;
    if (!out.empty() && out.back() != '\n') out += ' ';
    out += word;
  }
  return out;
}

std::filesystem::path default_pocketsphinx_model() { return "/usr/share/pocketsphinx/model/en-us"; }

// The decoders of one engine. A decoder serves one dictation at a time; a finished
// dictation hands it back so the next one skips the model loading (most of a second).
// Lives as long as the engine or its last transcription.
struct PocketSphinxEngine::Pool {
  std::string acoustic_model;
  std::string language_model;
  std::string dictionary;
  std::mutex mutex;
  std::vector<Decoder> idle;
  static constexpr std::size_t kMaxIdle = 2;

  SpokenPunctuation punctuation = SpokenPunctuation::On;
  // The live channel normalisation of a freshly loaded decoder. Each dictation starts from it,
  // so the same audio gives the same words whatever the decoder heard before.
  std::vector<mfcc_t> fresh_normalisation;

  Decoder make() {
    // The library's loaders share global state (its log stream among it): one at a time.
    static std::mutex loading;
    std::lock_guard lock(loading);
    // Speed over the last few points of accuracy: the second passes would run after
    // "finish" and cost up to a second on a long dictation; a narrower beam keeps the
    // first pass well ahead of real time.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic_model.c_str(), "-lm",
                                   language_model.c_str(), "-dict", dictionary.c_str(), "-fwdflat", "no",
                                   "-bestpath", "no", "-maxhmmpf", "3000", nullptr);
    if (!config) return nullptr;
    Decoder decoder(ps_init(config));
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (decoder && fresh_normalisation.empty()) {
      cmn_t* normalisation = ps_get_feat(decoder.get())->cmn_struct;
      fresh_normalisation.resize(normalisation->veclen);
      cmn_live_get(normalisation, fresh_normalisation.data());
    }
    return decoder;
  }

  // A decoder in the state of a freshly loaded one, its utterance started; null when none
  // could be made.
  Decoder acquire() {
    Decoder decoder;
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        decoder = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!decoder) decoder = make();
    if (!decoder) return nullptr;
    // A new stream forgets the noise level and voice activity of the previous dictation;
    // the channel normalisation goes back to the loaded model's.
    ps_start_stream(decoder.get());
    cmn_live_set(ps_get_feat(decoder.get())->cmn_struct, fresh_normalisation.data());
    if (ps_start_utt(decoder.get()) < 0) return nullptr;
    return decoder;
  }

  void release(Decoder decoder) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(decoder));
  }
};

namespace {

// How much of a dictation the decoder listens to first, to learn the microphone's channel
// before it decodes (see SphinxTranscription).
constexpr std::size_t kChannelSampleBytes = 2 * 32000;

// One dictation on a pooled decoder. The decoder's running channel normalisation starts from
// the model's defaults, which suit no real microphone well; so the first seconds of the
// dictation are passed through once to estimate the channel, and then decoded from the start
// with that estimate. What the decoder heard in earlier dictations plays no part.
class SphinxTranscription final : public Transcription {
 public:
  explicit SphinxTranscription(std::shared_ptr<PocketSphinxEngine::Pool> pool) : pool_(std::move(pool)) {}
  ~SphinxTranscription() override {
    if (!decoder_) return;
    ps_end_utt(decoder_.get());
    pool_->release(std::move(decoder_));
  }

  void cancel() override { cancelled_.store(true); }

  void feed(std::string_view pcm) override {
    if (pcm.empty() || broken_ || cancelled_.load()) return;
    if (!decoder_) {
      channel_sample_.append(pcm);
      if (channel_sample_.size() >= kChannelSampleBytes) start_decoding();
      return;
    }
    decode(pcm);
  }

  TranscriptResult finish() override {
    if (cancelled_.load()) return std::unexpected(TranscriptFailure{"engine_failed", "The dictation was cancelled."});
    if (!decoder_ && !broken_) {
      if (channel_sample_.size() < 2) return std::unexpected(no_speech());
      start_decoding();
    }
    if (broken_) {
      return std::unexpected(TranscriptFailure{"engine_unavailable", "The speech engine could not start."});
    }
    ps_end_utt(decoder_.get());
    const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
    std::string text = written_text(hypothesis ? hypothesis : "", pool_->punctuation);
    pool_->release(std::move(decoder_));
    if (text.empty()) return std::unexpected(no_speech());
    return text;
  }

 private:
  // Takes a decoder, learns the channel from the audio so far, and decodes it from the start.
  void start_decoding() {
    decoder_ = pool_->acquire();
    if (!decoder_) {
      broken_ = true;
      return;
    }
    const std::size_t count = channel_sample_.size() / 2;
    samples_.resize(count);
    std::memcpy(samples_.data(), channel_sample_.data(), count * 2);  // the bytes need not be aligned
    ps_process_raw(decoder_.get(), samples_.data(), count, FALSE, FALSE);
    ps_end_utt(decoder_.get());  // the channel estimate is taken from this pass
    ps_start_utt(decoder_.get());
    decode(channel_sample_);
    channel_sample_ = std::string();
  }

  void decode(std::string_view pcm) {
    if (has_odd_) {
      char pair[2] = {odd_, pcm.front()};
      samples_.resize(1);
      std::memcpy(samples_.data(), pair, 2);
      ps_process_raw(decoder_.get(), samples_.data(), 1, FALSE, FALSE);
      pcm.remove_prefix(1);
      has_odd_ = false;
    }
    const std::size_t count = pcm.size() / 2;
    if (count > 0) {
      samples_.resize(count);
      std::memcpy(samples_.data(), pcm.data(), count * 2);
      ps_process_raw(decoder_.get(), samples_.data(), count, FALSE, FALSE);
    }
    if (pcm.size() % 2 != 0) {
      has_odd_ = true;
      odd_ = pcm.back();
    }
  }

  std::shared_ptr<PocketSphinxEngine::Pool> pool_;
  Decoder decoder_;
  std::string channel_sample_;  // the audio before decoding starts
  bool broken_ = false;
  std::atomic<bool> cancelled_{false};
  bool has_odd_ = false;
  char odd_ = 0;
  std::vector<int16> samples_;
};

// A dictation in a language the model does not know: the audio is not looked at.
class UnsupportedLanguage final : public Transcription {
 public:
  void feed(std::string_view) override {}
  TranscriptResult finish() override { return std::unexpected(TranscriptFailure{"unsupported_language", kOnlyEnglish}); }
};

}  // namespace

std::expected<std::unique_ptr<PocketSphinxEngine>, std::string> PocketSphinxEngine::open(
    const std::filesystem::path& model_dir, SpokenPunctuation punctuation) {
  auto pool = std::make_shared<Pool>();
  pool->punctuation = punctuation;
  pool->acoustic_model = (model_dir / "en-us").string();
  pool->language_model = (model_dir / "en-us.lm.bin").string();
  pool->dictionary = (model_dir / "cmudict-en-us.dict").string();
  std::error_code ignored;
  for (const auto& path : {pool->acoustic_model, pool->language_model, pool->dictionary}) {
    if (!std::filesystem::exists(path, ignored)) {
      return std::unexpected("The PocketSphinx model is missing: " + path +
                             " does not exist (install pocketsphinx-en-us or give --model).");
    }
  }
  // The library reports everything it does on stderr; none of it belongs in this program's
  // output.
  err_set_logfp(nullptr);
  Decoder first = pool->make();
  if (!first) return std::unexpected("The PocketSphinx model in " + model_dir.string() + " could not be loaded.");
  pool->release(std::move(first));
  return std::unique_ptr<PocketSphinxEngine>(new PocketSphinxEngine(std::move(pool)));
}

PocketSphinxEngine::PocketSphinxEngine(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
PocketSphinxEngine::~PocketSphinxEngine() = default;

std::unique_ptr<Transcription> PocketSphinxEngine::begin(const std::string& language) {
  if (language != "auto" && language != "en") return std::make_unique<UnsupportedLanguage>();
  return std::make_unique<SphinxTranscription>(pool_);
}

}  // namespace local_service

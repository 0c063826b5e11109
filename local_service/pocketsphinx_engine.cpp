#include "local_service/pocketsphinx_engine.h"

#include <pocketsphinx.h>
#include <err.h>  // sphinxbase's, found first on the include path

#include <bit>
#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

namespace devservice {

static_assert(std::endian::native == std::endian::little, "the stream's samples are little-endian");

namespace {

constexpr const char* kOnlyEnglish =
    "The local service understands only English. Choose English or automatic as the speaking language.";

struct DecoderDeleter {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderDeleter>;

// PocketSphinx words are lower case: the transcript starts with a capital and says "I".
std::string tidy(const char* hypothesis) {
  std::istringstream words(hypothesis ? hypothesis : "");
  std::string out;
  for (std::string word; words >> word;) {
    if (word == "i" || word.starts_with("i'")) word[0] = 'I';
    if (!out.empty()) out += ' ';
    out += word;
  }
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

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
    return decoder;
  }

  Decoder acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Decoder decoder = std::move(idle.back());
        idle.pop_back();
        return decoder;
      }
    }
    return make();
  }

  void release(Decoder decoder) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(decoder));
  }
};

namespace {

class SphinxTranscription final : public Transcription {
 public:
  explicit SphinxTranscription(std::shared_ptr<PocketSphinxEngine::Pool> pool) : pool_(std::move(pool)) {}
  ~SphinxTranscription() override {
    if (!decoder_) return;
    ps_end_utt(decoder_.get());
    pool_->release(std::move(decoder_));
  }

  void feed(std::string_view pcm) override {
    if (pcm.empty() || broken_) return;
    if (!decoder_) {
      decoder_ = pool_->acquire();
      if (!decoder_ || ps_start_utt(decoder_.get()) < 0) {
        decoder_.reset();
        broken_ = true;
        return;
      }
    }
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
      std::memcpy(samples_.data(), pcm.data(), count * 2);  // the bytes need not be aligned
      ps_process_raw(decoder_.get(), samples_.data(), count, FALSE, FALSE);
    }
    if (pcm.size() % 2 != 0) {
      has_odd_ = true;
      odd_ = pcm.back();
    }
  }

  TranscriptResult finish() override {
    if (broken_) return std::unexpected(TranscriptFailure{"engine_failed", "The speech engine could not start."});
    if (!decoder_) return std::unexpected(no_speech());
    ps_end_utt(decoder_.get());
    std::string text = tidy(ps_get_hyp(decoder_.get(), nullptr));
    pool_->release(std::move(decoder_));
    if (text.empty()) return std::unexpected(no_speech());
    return text;
  }

 private:
  std::shared_ptr<PocketSphinxEngine::Pool> pool_;
  Decoder decoder_;
  bool broken_ = false;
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
    const std::filesystem::path& model_dir) {
  auto pool = std::make_shared<Pool>();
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

}  // namespace devservice

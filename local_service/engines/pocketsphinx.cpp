#include "local_service/engines/pocketsphinx.h"

#include <ckd_alloc.h>    // sphinxbase's, found first on the include path
#include <err.h>          // the same
#include <feat.h>         // the same
#include <ngram_model.h>  // the same
#include <pocketsphinx.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "local_service/engines/pronunciation.h"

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

namespace {

// How much the user's words weigh against the main language model, which keeps the rest: one
// of a vocabulary's n words is about as likely as kVocabularyWeight / n anywhere. Measured
// with bench_vocabulary: from 0.03 to 0.3 the synthesised sentences gave the same words, but
// at 0.3 a vocabulary of 200 unrelated entries cost the LibriVox sentences accuracy and CPU;
// 0.1 leaves room for large vocabularies.
constexpr float kVocabularyWeight = 0.1F;
// How likely a phrase's next word is after its previous one, in the vocabulary's model.
constexpr double kPhraseContinuation = 0.5;

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

// The user's words for one dictation, as the engine takes them.
struct PocketSphinxEngine::Vocabulary {
  // The entries with their words one space apart, each once, sorted.
  std::vector<std::string> entries;
  // The entries joined: decoders that learnt the same words have the same key, whatever the
  // order the user gave them in.
  std::string key;
  // Dictionary words and how the user writes them ("talvira" -> "Talvira"); the first
  // spelling given wins.
  std::unordered_map<std::string, std::string> spellings;

  explicit Vocabulary(const std::vector<std::string>& requested) {
    std::set<std::string> unique;
    for (const auto& entry : requested) {
      std::string words;
      for (const auto& word : split_words(entry)) {
        if (!words.empty()) words += ' ';
        words += word;
        if (auto spelling = dictionary_spelling(word); spelling && *spelling != word)
          spellings.emplace(*spelling, word);
      }
      if (!words.empty()) unique.insert(std::move(words));
    }
    entries.assign(unique.begin(), unique.end());
    for (const auto& entry : entries) {
      key += entry;
      key += '\n';
    }
  }

  // The decoder's words with the user's spelling of theirs.
  std::string spelled(std::string_view hypothesis) const {
    if (spellings.empty()) return std::string(hypothesis);
    std::string out;
    for (const auto& word : split_words(hypothesis)) {
      if (!out.empty()) out += ' ';
      const auto spelling = spellings.find(word);
      out += spelling == spellings.end() ? word : spelling->second;
    }
    return out;
  }
};

namespace {

struct NgramModelDeleter {
  void operator()(ngram_model_t* model) const { ngram_model_free(model); }
};
using NgramModel = std::unique_ptr<ngram_model_t, NgramModelDeleter>;

bool in_dictionary(ps_decoder_t* decoder, const std::string& word) {
  char* phones = ps_lookup_word(decoder, word.c_str());
  if (!phones) return false;
  ckd_free(phones);
  return true;
}

// A word fit for one line of the log: control characters are shown as '?'.
std::string printable(std::string word) {
  for (char& c : word) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return word;
}

// A bigram model of the vocabulary: every word equally likely, and a phrase's words likely to
// follow each other. Null when the library cannot read it.
NgramModel vocabulary_model(cmd_ln_t* config, logmath_t* math, const std::vector<std::vector<std::string>>& phrases) {
  std::vector<std::string> words;
  std::set<std::pair<std::string, std::string>> pairs;
  {
    std::set<std::string> seen;
    for (const auto& phrase : phrases) {
      for (std::size_t i = 0; i < phrase.size(); ++i) {
        if (seen.insert(phrase[i]).second) words.push_back(phrase[i]);
        if (i > 0) pairs.emplace(phrase[i - 1], phrase[i]);
      }
    }
  }
  char number[32];
  std::string arpa = "\\data\\\nngram 1=" + std::to_string(words.size() + 2) + "\n";
  if (!pairs.empty()) arpa += "ngram 2=" + std::to_string(pairs.size()) + "\n";
  arpa += "\n\\1-grams:\n-99 <s> 0\n-99 </s> 0\n";
  std::snprintf(number, sizeof number, "%.4f", -std::log10(static_cast<double>(words.size())));
  for (const auto& word : words) arpa.append(number).append(1, ' ').append(word).append(" 0\n");
  if (!pairs.empty()) {
    arpa += "\n\\2-grams:\n";
    std::snprintf(number, sizeof number, "%.4f", std::log10(kPhraseContinuation));
    for (const auto& [first, second] : pairs)
      arpa.append(number).append(1, ' ').append(first).append(1, ' ').append(second).append(1, '\n');
  }
  arpa += "\n\\end\\\n";

  // The library reads models from paths only: an anonymous in-memory file, gone when closed.
  const int file = memfd_create("talvira-vocabulary", MFD_CLOEXEC);
  if (file < 0) return nullptr;
  bool written = true;
  for (std::size_t at = 0; written && at < arpa.size();) {
    const ssize_t n = write(file, arpa.data() + at, arpa.size() - at);
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  NgramModel model;
  if (written) {
    const std::string path = "/proc/self/fd/" + std::to_string(file);
    model.reset(ngram_model_read(config, path.c_str(), NGRAM_ARPA, math));
  }
  close(file);
  return model;
}

}  // namespace

// The decoders of one engine. A decoder serves one dictation at a time; a finished
// dictation hands it back so the next one skips the model loading (most of a second).
// A decoder that learnt a vocabulary serves only dictations with the same vocabulary.
// Lives as long as the engine or its last transcription.
struct PocketSphinxEngine::Pool {
  std::string acoustic_model;
  std::string language_model;
  std::string dictionary;
  std::mutex mutex;
  struct IdleDecoder {
    std::string vocabulary;  // its Vocabulary::key
    Decoder decoder;
  };
  std::vector<IdleDecoder> idle;  // the most recently used last
  static constexpr std::size_t kMaxIdle = 2;

  SpokenPunctuation punctuation = SpokenPunctuation::On;
  // The live channel normalisation of a freshly loaded decoder. Each dictation starts from it,
  // so the same audio gives the same words whatever the decoder heard before.
  std::vector<mfcc_t> fresh_normalisation;

  Decoder make(const Vocabulary& vocabulary) {
    // The library's loaders share global state (its log stream among it): one at a time.
    static std::mutex loading;
    std::lock_guard lock(loading);
    // Speed over the last few points of accuracy: the second passes would run after
    // "finish" and cost up to a second on a long dictation; a narrower beam keeps the
    // first pass well ahead of real time. With a vocabulary the language model is given
    // afterwards, with the vocabulary's.
    const bool plain = vocabulary.entries.empty();
    cmd_ln_t* config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", acoustic_model.c_str(), "-dict", dictionary.c_str(), "-fwdflat",
                    "no", "-bestpath", "no", "-maxhmmpf", "3000", nullptr);
    if (!config) return nullptr;
    if (plain) cmd_ln_set_str_r(config, "-lm", language_model.c_str());
    Decoder decoder(ps_init(config));
    if (decoder && !plain && !learn(decoder.get(), config, vocabulary)) decoder.reset();
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (decoder && fresh_normalisation.empty()) {
      cmn_t* normalisation = ps_get_feat(decoder.get())->cmn_struct;
      fresh_normalisation.resize(normalisation->veclen);
      cmn_live_get(normalisation, fresh_normalisation.data());
    }
    return decoder;
  }

  // Teaches a decoder made without a language model the vocabulary: its words missing from
  // the dictionary get a pronunciation, and it decodes with the main language model
  // interpolated with a small one of the entries. An entry with a word that cannot be said is
  // left out, with a line on stderr. False when the decoder has no language model.
  bool learn(ps_decoder_t* decoder, cmd_ln_t* config, const Vocabulary& vocabulary) const {
    std::vector<std::vector<std::string>> phrases;
    for (const auto& entry : vocabulary.entries) {
      std::vector<std::string> phrase;
      std::vector<std::pair<std::string, std::string>> missing;  // word, phones
      std::string unsayable;
      for (const auto& word : split_words(entry)) {
        auto spelling = dictionary_spelling(word);
        if (!spelling) {
          unsayable = word;
          break;
        }
        phrase.push_back(*spelling);
        const bool pending =
            std::any_of(missing.begin(), missing.end(), [&](const auto& m) { return m.first == *spelling; });
        if (pending || in_dictionary(decoder, *spelling)) continue;
        auto phones = pronounce(word);
        if (!phones) {
          unsayable = word;
          break;
        }
        missing.emplace_back(*spelling, *phones);
      }
      for (const auto& [word, phones] : missing) {
        if (!unsayable.empty()) break;
        if (ps_add_word(decoder, word.c_str(), phones.c_str(), FALSE) < 0) unsayable = word;
      }
      if (!unsayable.empty()) {
        std::fprintf(stderr,
                     "talvira-local-service: no pronunciation for the vocabulary word \"%s\"; its entry is left out.\n",
                     printable(unsayable).c_str());
        continue;
      }
      phrases.push_back(std::move(phrase));
    }

    logmath_t* math = ps_get_logmath(decoder);
    NgramModel model(ngram_model_read(config, language_model.c_str(), NGRAM_AUTO, math));
    if (!model) return false;
    if (NgramModel words = phrases.empty() ? nullptr : vocabulary_model(config, math, phrases)) {
      ngram_model_t* models[] = {model.get(), words.get()};
      char main_name[] = "main";
      char vocabulary_name[] = "vocabulary";
      char* names[] = {main_name, vocabulary_name};
      const float32 weights[] = {1.0F - kVocabularyWeight, kVocabularyWeight};
      // The set keeps its own references to the two.
      if (NgramModel set{ngram_model_set_init(config, models, names, weights, 2)}) model = std::move(set);
    }
    return ps_set_lm(decoder, "vocabulary", model.get()) == 0 && ps_set_search(decoder, "vocabulary") == 0;
  }

  // A decoder in the state of a freshly loaded one that knows the vocabulary, its utterance
  // started; null when none could be made.
  Decoder acquire(const Vocabulary& vocabulary) {
    Decoder decoder;
    {
      std::lock_guard lock(mutex);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->vocabulary != vocabulary.key) continue;
        decoder = std::move(it->decoder);
        idle.erase(std::next(it).base());
        break;
      }
    }
    if (!decoder) decoder = make(vocabulary);
    if (!decoder) return nullptr;
    // A new stream forgets the noise level and voice activity of the previous dictation;
    // the channel normalisation goes back to the loaded model's.
    ps_start_stream(decoder.get());
    cmn_live_set(ps_get_feat(decoder.get())->cmn_struct, fresh_normalisation.data());
    if (ps_start_utt(decoder.get()) < 0) return nullptr;
    return decoder;
  }

  // Keeps the decoder for the next dictation with the same vocabulary. A decoder is about
  // 100 MB: those of another vocabulary go (the user changed it), and the least recently used
  // one when too many wait.
  void release(const std::string& vocabulary, Decoder decoder) {
    std::vector<IdleDecoder> dropped;  // freed after the lock
    std::lock_guard lock(mutex);
    for (auto& waiting : idle) {
      if (waiting.vocabulary != vocabulary) dropped.push_back(std::move(waiting));
    }
    std::erase_if(idle, [](const IdleDecoder& waiting) { return !waiting.decoder; });
    idle.push_back({vocabulary, std::move(decoder)});
    if (idle.size() > kMaxIdle) idle.erase(idle.begin());
  }
};

namespace {

// How much of a dictation the decoder listens to first, to learn the microphone's channel
// before it decodes for the outcome (see SphinxTranscription).
constexpr std::size_t kChannelSampleBytes = 2 * 32000;

// One dictation on a pooled decoder. The decoder's running channel normalisation starts from
// the model's defaults, which suit no real microphone well; so the first seconds of the
// dictation are decoded once as they arrive to estimate the channel (that pass also gives the
// running guess meanwhile), and then decoded again from the start with that estimate. What
// the decoder heard in earlier dictations plays no part.
class SphinxTranscription final : public Transcription {
 public:
  SphinxTranscription(std::shared_ptr<PocketSphinxEngine::Pool> pool, PocketSphinxEngine::Vocabulary vocabulary)
      : pool_(std::move(pool)), vocabulary_(std::move(vocabulary)) {}
  ~SphinxTranscription() override {
    if (!decoder_) return;
    ps_end_utt(decoder_.get());
    pool_->release(vocabulary_.key, std::move(decoder_));
  }

  void cancel() override { cancelled_.store(true); }

  void feed(std::string_view pcm) override {
    if (pcm.empty() || broken_ || cancelled_.load()) return;
    if (channel_learnt_) {
      decode(pcm);
      return;
    }
    if (!decoder_) decoder_ = pool_->acquire(vocabulary_);
    if (!decoder_) {
      broken_ = true;
      return;
    }
    channel_sample_.append(pcm);
    // The whole samples not yet heard; an odd byte waits in the sample for its partner.
    const std::size_t whole = channel_sample_.size() / 2 * 2;
    process(std::string_view(channel_sample_).substr(channel_heard_, whole - channel_heard_));
    channel_heard_ = whole;
    if (channel_sample_.size() >= kChannelSampleBytes) learn_channel();
  }

  std::string partial() override {
    if (!decoder_ || broken_ || cancelled_.load()) return {};
    const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
    return written_text(vocabulary_.spelled(hypothesis ? hypothesis : ""), pool_->punctuation);
  }

  TranscriptResult finish() override {
    if (cancelled_.load()) return std::unexpected(TranscriptFailure{"engine_failed", "The dictation was cancelled."});
    if (broken_) {
      return std::unexpected(TranscriptFailure{"engine_unavailable", "The speech engine could not start."});
    }
    if (channel_sample_.size() < 2 && !channel_learnt_) return std::unexpected(no_speech());
    if (!channel_learnt_) learn_channel();
    ps_end_utt(decoder_.get());
    const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
    std::string text = written_text(vocabulary_.spelled(hypothesis ? hypothesis : ""), pool_->punctuation);
    pool_->release(vocabulary_.key, std::move(decoder_));
    if (text.empty()) return std::unexpected(no_speech());
    return text;
  }

 private:
  // Takes the channel estimate from the pass over the audio so far, and decodes that audio
  // again from the start with it.
  void learn_channel() {
    ps_end_utt(decoder_.get());  // the channel estimate is taken from this pass
    ps_start_utt(decoder_.get());
    channel_learnt_ = true;
    decode(channel_sample_);
    channel_sample_ = std::string();
  }

  void decode(std::string_view pcm) {
    if (has_odd_) {
      const char pair[2] = {odd_, pcm.front()};
      process(std::string_view(pair, 2));
      pcm.remove_prefix(1);
      has_odd_ = false;
    }
    process(pcm.substr(0, pcm.size() / 2 * 2));
    if (pcm.size() % 2 != 0) {
      has_odd_ = true;
      odd_ = pcm.back();
    }
  }

  // Whole samples to the decoder (the bytes need not be aligned).
  void process(std::string_view pcm) {
    const std::size_t count = pcm.size() / 2;
    if (count == 0) return;
    samples_.resize(count);
    std::memcpy(samples_.data(), pcm.data(), count * 2);
    ps_process_raw(decoder_.get(), samples_.data(), count, FALSE, FALSE);
  }

  std::shared_ptr<PocketSphinxEngine::Pool> pool_;
  const PocketSphinxEngine::Vocabulary vocabulary_;
  Decoder decoder_;
  std::string channel_sample_;     // the audio before the channel is learnt
  std::size_t channel_heard_ = 0;  // its bytes the first pass has decoded
  bool channel_learnt_ = false;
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
  TranscriptResult finish() override {
    return std::unexpected(TranscriptFailure{"unsupported_language", kOnlyEnglish});
  }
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
  const Vocabulary none({});
  Decoder first = pool->make(none);
  if (!first) return std::unexpected("The PocketSphinx model in " + model_dir.string() + " could not be loaded.");
  pool->release(none.key, std::move(first));
  return std::unique_ptr<PocketSphinxEngine>(new PocketSphinxEngine(std::move(pool)));
}

PocketSphinxEngine::PocketSphinxEngine(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
PocketSphinxEngine::~PocketSphinxEngine() = default;

std::unique_ptr<Transcription> PocketSphinxEngine::begin(const TranscriptionRequest& request) {
  if (request.language != "auto" && request.language != "en") return std::make_unique<UnsupportedLanguage>();
  return std::make_unique<SphinxTranscription>(pool_, Vocabulary(request.vocabulary));
}

}  // namespace local_service

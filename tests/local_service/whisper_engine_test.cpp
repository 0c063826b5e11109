// The Whisper engine with the published whisper-tiny (TALVIRA_WHISPER_TINY names its folder;
// the tests' set-up downloads it): the same greedy tokens and text as the reference
// implementation for LibriVox and synthesized speech in four languages, its prompt, long
// dictations in pieces, silence and noise, languages, folders it cannot use, and the
// service choosing it.
#include "local_service/engines/whisper/whisper_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "local_service/engines/whisper/model_folder.h"
#include "local_service/engines/whisper/vector_math.h"
#include "local_service/librivox.h"
#include "local_service/whisper_models.h"

namespace local_service::whisper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using talvira::testing::librivox_recordings;
using talvira::testing::wav_samples;
using talvira::testing::words_of;

// Built from the source path recorded at compile time, so the source tree must still be in place
// when the tests run.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "whisper";
constexpr const char* kTiny = "openai/whisper-tiny";

// An unset variable gives an empty path, which REQUIRE_TINY takes as the signal to skip.
fs::path tiny_folder() {
  const char* folder = std::getenv("TALVIRA_WHISPER_TINY");
  return folder == nullptr ? fs::path() : fs::path(folder);
}

// One load for the whole suite: the weights are mapped once, as in the service.
const std::shared_ptr<const LoadedModel>& tiny() {
  // The static runs its initializer once. A failed load is remembered as null, so later tests fail
  // at REQUIRE_TINY and do not dereference it.
  static const std::shared_ptr<const LoadedModel> model = [] {
    auto loaded = load_model(tiny_folder(), kTiny);
    return loaded ? *loaded : nullptr;
  }();
  return model;
}

// This has to be a macro, because the skip and the assertion both return from the function they
// stand in. `tiny()` keeps no error text, so on failure the model is loaded once more to obtain
// the message; that expression is not evaluated when the assertion holds.
#define REQUIRE_TINY()                                                                            \
  if (tiny_folder().empty()) GTEST_SKIP() << "TALVIRA_WHISPER_TINY names no whisper-tiny folder"; \
  ASSERT_TRUE(tiny()) << load_model(tiny_folder(), kTiny).error()

// Turns 16-bit samples into floats from -1 up to just below 1: -32768 becomes -1.0 and 16384
// becomes 0.5. An odd last byte is dropped. memcpy is used because the string's bytes need not be
// aligned for 16-bit reads.
std::vector<float> floats_of(const std::string& pcm) {
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t s = 0;
    std::memcpy(&s, pcm.data() + 2 * i, 2);
    samples[i] = static_cast<float>(s) / 32768.0F;
  }
  return samples;
}

std::string pcm_of(const std::vector<float>& samples) {
  std::string pcm(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Generated noise can go beyond full scale, so it is clamped first. The factor is 32767
    // because 1.0 times 32768 would not fit in 16 bits. The result is therefore not an exact
    // inverse of floats_of: 1.0 comes back as 32767/32768.
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0F, 1.0F) * 32767.0F));
    std::memcpy(pcm.data() + 2 * i, &s, 2);
  }
  return pcm;
}

const json& reference() {
  static const json fixture = json::parse(std::ifstream(kFixtures / "ref_greedy.json"));
  return fixture;
}

// Maps a fixture's name to its audio: "speech_" names are WAV files, and for others the last four
// characters pick a recording, so "librivox_0870" finds the one ending in "-0870". A name that
// matches nothing, such as "librivox_joined", gives an empty string, and the caller must deal with
// it.
std::string input_pcm(const std::string& name) {
  if (name.starts_with("speech_")) return wav_samples(kFixtures / (name + ".wav"));
  for (const auto& r : librivox_recordings()) {
    if (r.name == "sense_and_sensibility_01_austen_64kb-" + name.substr(name.size() - 4)) return r.pcm;
  }
  return {};
}

// The whole transcript through the engine, fed in 100 ms pieces as a stream feeds it.
TranscriptResult dictate(Engine& engine, const std::string& pcm, const std::string& language = "en",
                         const std::vector<std::string>& vocabulary = {}) {
  auto transcription = engine.begin(TranscriptionRequest(language, vocabulary));
  // 3200 bytes are 1600 samples of 16 bits. The last piece may be shorter, since substr stops at
  // the end of the data.
  for (std::size_t at = 0; at < pcm.size(); at += 3200) transcription->feed(std::string_view(pcm).substr(at, 3200));
  return transcription->finish();
}

// Rebuilds the full sequence the fixtures store, because the decoder returns only the text tokens.
// The four control tokens go in front in this fixed order. The end token is added only if decoding
// finished by itself, so a run that was cut off does not match a reference that ended properly.
std::vector<int> with_prefix(const LoadedModel& model, const Decoded& decoded) {
  std::vector<int> ids{model.rules.start_of_transcript, model.rules.languages.at(decoded.language),
                       model.rules.transcribe, model.rules.no_timestamps};
  ids.insert(ids.end(), decoded.tokens.begin(), decoded.tokens.end());
  if (decoded.finished) ids.push_back(model.rules.end_of_text);
  return ids;
}

// In every vector form of the engine's arithmetic this processor runs, the best one last
// (it stays for the other tests). A model loaded with the AVX-512 form takes the engine's
// own matrix products, one loaded with another form BLAS's.
TEST(WhisperReference, GreedyDecodingGivesTheReferenceTokensAndText) {
  REQUIRE_TINY();
  const json& expected = reference()["models"][kTiny];
  int compared = 0;
  // Read before the loop changes the setting, since it is needed both to order the list and to
  // recognise the shared model.
  const VectorPath best = vector_path();
  std::vector<VectorPath> paths = available_vector_paths();
  std::erase(paths, best);
  paths.push_back(best);
  for (const VectorPath path : paths) {
    use_vector_path(path);
    SCOPED_TRACE(vector_path_name(path));
    // The shared model belongs to the best form; each other form gets its own load after the
    // switch, because the choice of matrix products is made while loading. A failed load becomes
    // null and is caught by the assertion below.
    const auto loaded = path == best ? tiny() : load_model(tiny_folder(), kTiny).value_or(nullptr);
    ASSERT_TRUE(loaded);
    const LoadedModel& model = *loaded;
    for (const auto& [name, want] : expected.items()) {
      if (!want.contains("ids")) continue;  // the long-form entry has text only
      SCOPED_TRACE(name);
      std::string pcm = input_pcm(name);
      if (name == "librivox_joined") {
        // The fixture for this name is all the recordings in one. The 16000 zero bytes are half a
        // second of silence, put between recordings and not before the first, where `pcm` is still
        // empty.
        for (const auto& r : librivox_recordings()) pcm += (pcm.empty() ? "" : std::string(16000, '\0')) + r.pcm;
      }
      ASSERT_FALSE(pcm.empty());
      const std::vector<float> samples = floats_of(pcm);
      // Whisper works on a window of 30 s, which is 3000 mel frames; its encoder halves that to
      // the 1500 positions passed to the decoder below.
      const std::vector<float> mel = model.front_end->log_mel(samples, 3000);
      const std::vector<float> encoded = model.model->encode(mel, 3000);
      DecodeRequest forced;
      forced.language = want["language"];
      const Decoded decoded = greedy_decode(*model.model, model.rules, encoded, 1500, forced);
      EXPECT_EQ(with_prefix(model, decoded), want["ids"].get<std::vector<int>>());
      EXPECT_EQ(model.tokenizer.decode(decoded.tokens), want["text"].get<std::string>());
      if (want.contains("detected")) {
        // A request without a language makes the decoder detect it from the audio, so this run
        // checks the detection as well as the tokens that follow from it.
        const Decoded detected = greedy_decode(*model.model, model.rules, encoded, 1500, DecodeRequest{});
        const json& d = want["detected"];
        EXPECT_EQ("<|" + detected.language + "|>", d["language"].get<std::string>());
        EXPECT_EQ(with_prefix(model, detected), d["ids"].get<std::vector<int>>());
        EXPECT_EQ(model.tokenizer.decode(detected.tokens), d["text"].get<std::string>());
      }
      ++compared;
    }
  }
  // Guards against passing on an emptied or renamed fixture: with two vector forms, for example,
  // at least 24 comparisons must have taken place.
  EXPECT_GE(compared, 12 * static_cast<int>(paths.size()));
}

TEST(WhisperReference, TheVocabularyIsThePreviousTextTheReferenceGivesAndDecodesAlike) {
  REQUIRE_TINY();
  const LoadedModel& model = *tiny();
  const json& want = reference()["prompted"];
  ASSERT_EQ(want["model"], kTiny);
  const std::vector<int> prompt = vocabulary_prompt(model, {"Paddy", "Ralph"});
  // vocabulary_prompt leaves out the token that opens the previous text, while the fixture
  // includes it, so it is put in front for the comparison.
  std::vector<int> prefix{model.rules.start_of_previous};
  prefix.insert(prefix.end(), prompt.begin(), prompt.end());
  EXPECT_EQ(prefix, want["prompt_ids"].get<std::vector<int>>());

  const std::vector<float> samples = floats_of(input_pcm(want["input"]));
  const std::vector<float> mel = model.front_end->log_mel(samples, 3000);
  const std::vector<float> encoded = model.model->encode(mel, 3000);
  DecodeRequest request;
  request.language = "en";
  request.prompt = prompt;
  const Decoded decoded = greedy_decode(*model.model, model.rules, encoded, 1500, request);
  EXPECT_EQ(model.tokenizer.decode(decoded.tokens), want["text"].get<std::string>());

  // A vocabulary longer than the model takes keeps its first entries whole.
  std::vector<std::string> many(400, "Dashwood");
  // 400 entries are more than fit. The result may fall short of the limit by at most three tokens,
  // which leaves room for a last entry that would not fit whole but catches a cut made far too
  // early.
  const std::vector<int> cut = vocabulary_prompt(model, many);
  EXPECT_LE(cut.size(), static_cast<std::size_t>(max_prompt_tokens(model.rules)));
  EXPECT_GT(cut.size(), static_cast<std::size_t>(max_prompt_tokens(model.rules)) - 4);
}

TEST(WhisperReference, EncoderAndFirstStepAgreeWithTheReferenceFigures) {
  REQUIRE_TINY();
  const LoadedModel& model = *tiny();
  const json debug = json::parse(std::ifstream(kFixtures / "ref_debug_tiny.json"));
  const std::vector<float> samples = floats_of(input_pcm("librivox_0870"));
  const std::vector<float> encoded = model.model->encode(model.front_end->log_mel(samples, 3000), 3000);
  // The encoder's output is one flat array with `d` values per position, so row 100 begins at
  // index 100 * d.
  const int d = model.model->config().d_model;
  for (const auto& [key, row] :
       {std::pair{"encoder_output_row_0_first_8", 0}, std::pair{"encoder_output_row_100_first_8", 100}}) {
    const auto want = debug[key].get<std::vector<float>>();
    // Floating-point sums differ slightly between arithmetic libraries and processors, so the
    // figures are compared within a tolerance and not for equality.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(encoded[row * d + i], want[i], 2e-3) << key << " " << i;
  }
  DecodeRequest request;
  request.language = "en";
  const Decoded decoded = greedy_decode(*model.model, model.rules, encoded, 1500, request);
  EXPECT_NEAR(decoded.no_speech_probability, debug["no_speech"]["probability"].get<float>(), 1e-3);
  // Five seconds of pure silence go through the same path as the speech above, so the no-speech
  // figure is checked at both ends of its use.
  const std::vector<float> silence(5 * 16000, 0.0F);
  const Decoded quiet = greedy_decode(
      *model.model, model.rules, model.model->encode(model.front_end->log_mel(silence, 3000), 3000), 1500, request);
  EXPECT_NEAR(quiet.no_speech_probability, debug["no_speech"]["probability_of_5_s_of_silence"].get<float>(), 1e-3);
}

TEST(WhisperEngine, ALongDictationComesBackWholeWithEachWordOnceInOrder) {
  REQUIRE_TINY();
  WhisperEngine engine(tiny());
  // The five sentences three times over, with half a second between them: 80 s, which the
  // engine must take in pieces of at most 30 s, each closed at a pause.
  std::string pcm;
  std::vector<std::string> said;
  const auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5U);
  for (int round = 0; round < 3; ++round) {
    for (const auto& r : recordings) {
      // The silence follows every recording, including the last of a round, so the rounds are
      // separated by the same pause as the sentences.
      pcm += r.pcm + std::string(16000, '\0');
      said.insert(said.end(), r.reference.begin(), r.reference.end());
    }
  }
  // At 32000 bytes per second this is more than 60 s, so pieces of at most 30 s must number at
  // least three and there are at least two seams to get wrong.
  ASSERT_GT(pcm.size(), 60U * 32000);
  auto transcript = dictate(engine, pcm);
  ASSERT_TRUE(transcript.has_value()) << transcript.error().message;
  // Words as the reference writes them: "ill disposed", "mister".
  std::string spoken = *transcript;
  // A hyphen would otherwise leave "ill-disposed" as one heard word against two in the reference.
  std::replace(spoken.begin(), spoken.end(), '-', ' ');
  std::vector<std::string> heard = words_of(spoken);
  for (auto& word : heard) {
    if (word == "mr") word = "mister";
  }
  // Word error rate against all that was said: a lost or doubled sentence at a seam costs
  // at least 7 words of 213, far more than the model's own slips.
  std::vector<std::size_t> row(heard.size() + 1);
  for (std::size_t j = 0; j <= heard.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= said.size(); ++i) {
    // Holds the value up and to the left of the current cell. It must be saved before the row is
    // overwritten, as must `above`, which becomes the diagonal of the next column.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= heard.size(); ++j) {
      const std::size_t above = row[j];
      // The three choices are a word that was said but not heard, a word heard but not said, and a
      // pair that matches at no cost or is substituted at a cost of one.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (said[i - 1] == heard[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  const double error_rate = static_cast<double>(row[heard.size()]) / static_cast<double>(said.size());
  // Of 213 words, 17 edits still pass (0.0798) and 18 do not (0.0845).
  EXPECT_LT(error_rate, 0.08) << *transcript;
  // The rate alone would let one lost short sentence through: 7 of 213 is about 0.033. The word
  // count catches it, because it may differ by no more than 6.
  EXPECT_NEAR(static_cast<double>(heard.size()), static_cast<double>(said.size()), 6.0) << *transcript;
}

TEST(WhisperEngine, SilenceNoiseTapsAndBreathGiveNoWordsAndSpeechDoes) {
  REQUIRE_TINY();
  WhisperEngine engine(tiny());
  // The fixed seed makes every run of a build hear the same noise. All signals draw from this one
  // generator, so adding or reordering one changes those made after it.
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0F, 1.0F);
  const std::size_t n = 4 * 16000;
  const auto noise = [&](float level) {
    std::vector<float> s(n);
    for (auto& v : s) v = level * gauss(random);
    return s;
  };
  std::vector<float> taps = noise(0.0005F);
  // Bursts of 160 samples, 10 ms each, start at 8000 and then every 9000 samples, the last at
  // 62000. The condition keeps a whole burst inside the 64000 samples.
  for (std::size_t at = 8000; at + 160 < n; at += 9000) {
    for (std::size_t i = 0; i < 160; ++i)
      taps[at + i] += 0.5F * std::exp(-static_cast<float>(i) / 30.0F) * gauss(random);
  }
  std::vector<float> breath = noise(0.0005F);
  // The later breath ends at sample 47200, well inside the buffer, so the writes below need no
  // bounds check.
  for (std::size_t start : {8000U, 36000U}) {  // two breaths of 0.7 s, rising and falling
    float low = 0;
    for (std::size_t i = 0; i < 11200; ++i) {
      // Half a sine wave: zero at the start, full in the middle and back to almost zero at the
      // end, so the breath has no click at its edges.
      const float envelope = std::sin(static_cast<float>(M_PI) * static_cast<float>(i) / 11200.0F);
      low = 0.9F * low + 0.1F * gauss(random);  // breath is dull, not hiss
      breath[start + i] += 0.05F * envelope * low;
    }
  }
  std::vector<float> hum(n);
  for (std::size_t i = 0; i < n; ++i) hum[i] = 0.05F * std::sin(2 * static_cast<float>(M_PI) * 50 * i / 16000.0F);
  const struct {
    const char* what;
    std::vector<float> samples;
  } quiet[] = {
      {"all zeros", std::vector<float>(n, 0.0F)},
      {"steady noise at -40 dBFS", noise(0.01F)},
      {"loud steady noise", noise(0.2F)},
      {"mains hum", hum},
      {"key taps", taps},
      {"breath", breath},
  };
  // Each signal must come back as the error "no_speech", not as an empty transcript and not as
  // some other failure.
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.what);
    const auto outcome = dictate(engine, pcm_of(c.samples));
    ASSERT_FALSE(outcome.has_value()) << "heard \"" << *outcome << "\"";
    EXPECT_EQ(outcome.error().code, "no_speech");
  }
  // The same engine must still hear real speech after all those refusals; without this, an engine
  // that rejected everything would pass.
  const auto speech = dictate(engine, input_pcm("librivox_0880"));
  ASSERT_TRUE(speech.has_value()) << speech.error().message;
  EXPECT_EQ(*speech, "He was not an ill-disposed young man.");
}

TEST(WhisperEngine, TheSpeakingLanguageReachesTheModelAndAnEnglishOnlyModelSaysSo) {
  REQUIRE_TINY();
  WhisperEngine engine(tiny());
  const json& german = reference()["models"][kTiny]["speech_de_1"];
  // The request carries a region, "de-DE", while the reference text was made for the plain
  // language, so the engine has to reduce the tag before decoding.
  const auto forced = dictate(engine, input_pcm("speech_de_1"), "de-DE");
  ASSERT_TRUE(forced.has_value()) << forced.error().message;
  // The engine returns its text without the leading space that the reference text keeps from its
  // first token, so the space is put back for the comparison.
  EXPECT_EQ(" " + *forced, german["text"].get<std::string>());

  const auto unknown = dictate(engine, input_pcm("speech_de_1"), "tlh");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, "unsupported_language");

  // The same weights described as English-only, as the .en checkpoints are.
  const fs::path folder = fs::path(testing::TempDir()) / "whisper-english-only";
  // Links left by an earlier run would make create_symlink throw. Removing the folder deletes the
  // links themselves, not the model files they lead to.
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(tiny_folder())) {
    // This file is written anew below. If it were linked, writing to it would go through the link
    // and change the real model folder.
    if (entry.path().filename() != "generation_config.json")
      fs::create_symlink(entry.path(), folder / entry.path().filename());
  }
  json rules = json::parse(std::ifstream(tiny_folder() / "generation_config.json"));
  rules["is_multilingual"] = false;
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // load_model reads it.
  std::ofstream(folder / "generation_config.json") << rules.dump();
  auto english = load_model(folder, "example/whisper-english");
  ASSERT_TRUE(english.has_value()) << english.error();
  WhisperEngine english_engine(*english);
  const auto refused = dictate(english_engine, input_pcm("speech_de_1"), "de");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "unsupported_language");
  EXPECT_NE(refused.error().message.find("example/whisper-english understands only English"), std::string::npos)
      << refused.error().message;
  // A model for English only refuses a request for German but must accept "auto", which names no
  // language it lacks.
  EXPECT_TRUE(dictate(english_engine, input_pcm("librivox_0880"), "auto").has_value());
}

TEST(WhisperModelFolder, FoldersItCannotUseAreRefusedWithASentence) {
  REQUIRE_TINY();
  const fs::path root = fs::path(testing::TempDir()) / "whisper-broken";
  fs::remove_all(root);
  // Builds a folder of links to the model's files, so each case can spoil one file without copying
  // the weights.
  const auto copy_of_tiny = [&](const std::string& name) {
    const fs::path folder = root / name;
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(tiny_folder())) {
      if (entry.is_regular_file()) fs::create_symlink(entry.path(), folder / entry.path().filename());
    }
    return folder;
  };
  const auto replace = [](const fs::path& file, const std::string& text) {
    // The link must go first: opening it for writing would empty the real model file behind it.
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << text;
  };
  json config = json::parse(std::ifstream(tiny_folder() / "config.json"));
  const struct {
    const char* what;
    // Folders are built when their case runs, not when the table is set up.
    std::function<fs::path()> make;
    const char* says;
  } cases[] = {
      {"no such folder", [&] { return root / "absent"; }, "does not exist"},
      {"no weights",
       [&] {
         auto f = copy_of_tiny("no-weights");
         fs::remove(f / "model.safetensors");
         return f;
       },
       "lacks model.safetensors"},
      {"weights cut short",
       [&] {
         auto f = copy_of_tiny("cut");
         std::ifstream in(tiny_folder() / "model.safetensors", std::ios::binary);
         std::string start(20000, '\0');
         // Only the first 20000 bytes are kept, so the file opens and begins as a real one does
         // but ends long before the weights it should hold.
         in.read(start.data(), static_cast<std::streamsize>(start.size()));
         replace(f / "model.safetensors", start);
         return f;
       },
       "is damaged"},
      {"another architecture",
       [&] {
         auto f = copy_of_tiny("bert");
         json c = config;
         c["model_type"] = "bert";
         replace(f / "config.json", c.dump());
         return f;
       },
       "not Whisper"},
      {"dimensions the weights do not have",
       [&] {
         auto f = copy_of_tiny("wider");
         json c = config;
         // 512 divides evenly by 8 heads, so the configuration is consistent in itself and the
         // mismatch can be found only by comparing it with the weights.
         c["d_model"] = 512;
         c["encoder_attention_heads"] = 8;
         c["decoder_attention_heads"] = 8;
         replace(f / "config.json", c.dump());
         return f;
       },
       "another shape than config.json says"},
      {"a tokenizer that is not JSON",
       [&] {
         auto f = copy_of_tiny("tokens");
         replace(f / "vocab.json", "{not json");
         return f;
       },
       "vocab.json"},
  };
  WhisperModels models;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = c.make();
    auto chosen = models.choose(folder.string());
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().code, "engine_model");
    // The fragment ties each refusal to its own cause, since all the cases share one error code.
    EXPECT_NE(chosen.error().message.find(c.says), std::string::npos) << chosen.error().message;
  }
  // Ids are looked for, never taken as paths.
  for (const char* id : {"../etc", "openai/../../x", "openai/whisper tiny", "a/b/c", ""}) {
    // The refused ids cover a parent folder, a climb in the middle, a space, too many parts and an
    // empty string.
    EXPECT_FALSE(is_hub_id(id)) << id;
  }
  EXPECT_TRUE(is_hub_id("openai/whisper-base.en"));
}

TEST(WhisperDecoding, ALoopIsCutToOneCopyAndWhatPeopleRepeatStays) {
  // The three leading tokens stand for ordinary text before the repetition, so the check also
  // shows how much of the whole is kept.
  const auto times = [](std::vector<int> pattern, int n) {
    std::vector<int> out{1, 2, 3};
    for (int i = 0; i < n; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
    return out;
  };
  std::vector<int> sentence(20);
  for (int i = 0; i < 20; ++i) sentence[i] = 100 + i;
  const struct {
    const char* what;
    std::vector<int> tokens;
    bool loop;
    // Tokens expected to remain, the three leading ones included. {7, 8} four times is no loop and
    // keeps 3 + 8 = 11; one token 24 times is a loop and keeps 3 + 1 = 4; the sentence keeps 3 +
    // 20 = 23.
    std::size_t kept;
  } cases[] = {
      {"\"no, no, no, no\"", times({7, 8}, 4), false, 11},
      {"a word said ten times", times({7}, 10), false, 13},
      {"one token 24 times", times({7}, 24), true, 4},
      {"a phrase of six tokens four times", times({4, 5, 6, 7, 8, 9}, 4), true, 9},
      {"a sentence of 20 tokens three times", times(sentence, 3), true, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // ends_in_loop shortens the list it is given, so it works on a copy and the size is checked
    // after the call.
    std::vector<int> tokens = c.tokens;
    EXPECT_EQ(ends_in_loop(tokens), c.loop);
    EXPECT_EQ(tokens.size(), c.kept);
  }
}

TEST(WhisperModels, AModelIsLoadedOnceForEveryDictation) {
  REQUIRE_TINY();
  WhisperModels models;
  auto first = models.choose(tiny_folder().string());
  auto second = models.choose(tiny_folder().string());
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Comparing the pointers shows that both calls share one model; two equal copies would fail and
  // would double the memory used.
  EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace local_service::whisper

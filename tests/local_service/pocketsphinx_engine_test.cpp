// The embedded engine on real speech: the LibriVox sentences with their reference words.
#include <gtest/gtest.h>

#include <algorithm>

#include "local_service/engines/pocketsphinx.h"
#include "local_service/librivox.h"

extern "C" {
#include <flite/flite.h>
cst_voice* register_cmu_us_slt(const char*);
}

namespace local_service {
namespace {

using talvira::testing::librivox_recordings;
using talvira::testing::word_error_rate;

// Speech for words no recording says: flite's US English voice, which speaks at 16 kHz.
std::string spoken(const char* text) {
  static cst_voice* const voice = [] {
    flite_init();
    return register_cmu_us_slt(nullptr);
  }();
  cst_wave* wave = flite_text_to_wave(text, voice);
  std::string pcm;
  if (wave->sample_rate == 16000 && wave->num_channels == 1) {
    pcm.assign(reinterpret_cast<const char*>(wave->samples), static_cast<std::size_t>(wave->num_samples) * 2);
  } else {
    ADD_FAILURE() << "flite spoke at " << wave->sample_rate << " Hz";
  }
  delete_wave(wave);
  return pcm;
}

// Made-up names, some of two words, that no LibriVox sentence says.
std::vector<std::string> unrelated_vocabulary(std::size_t count) {
  const char* syllables[] = {"ka",  "zo",  "rin", "tal", "mev", "shu", "dra", "ko", "vin", "lu",  "pex", "nor",
                             "gri", "tam", "bel", "quo", "sy",  "fen", "ur",  "da", "mok", "zel", "ti",  "bra"};
  std::uint32_t state = 12345;
  auto name = [&] {
    std::string word;
    for (int i = 0; i < 3; ++i) {
      state = state * 1664525u + 1013904223u;
      word += syllables[(state >> 8) % std::size(syllables)];
    }
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    return word;
  };
  std::vector<std::string> entries;
  while (entries.size() < count) entries.push_back(entries.size() % 4 == 3 ? name() + " " + name() : name());
  return entries;
}

// Measured 0.31 on these five sentences (each decoded from the same fresh state); the bound
// leaves room for a rebuilt model or library while still catching audio that reaches the
// decoder damaged (byte order, lost or repeated pieces), which drives the rate far above 0.5.
constexpr double kWordErrorBound = 0.40;

std::unique_ptr<PocketSphinxEngine>& engine() {
  static auto engine = [] {
    auto opened = PocketSphinxEngine::open();
    if (!opened) ADD_FAILURE() << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }();
  return engine;
}

TranscriptResult transcribe(Engine& engine, const std::string& pcm, std::size_t piece,
                            const TranscriptionRequest& request) {
  auto transcription = engine.begin(request);
  for (std::size_t at = 0; at < pcm.size(); at += piece) transcription->feed(std::string_view(pcm).substr(at, piece));
  return transcription->finish();
}

TranscriptResult transcribe(const std::string& pcm, std::size_t piece, const std::string& language = "en") {
  return transcribe(*engine(), pcm, piece, TranscriptionRequest(language));
}

// The words of a transcript, or its failure's code.
std::string outcome(const TranscriptResult& result) { return result ? *result : "(" + result.error().code + ")"; }

TEST(PocketSphinxEngine, TranscribesTheLibrivoxSentencesWithinTheErrorBound) {
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u) << "pocketsphinx-testdata is not installed";
  ASSERT_TRUE(engine());
  // A vocabulary of words that are not said must not cost more than a little accuracy.
  double plain_rate = 1;
  for (const auto& vocabulary : {std::vector<std::string>{}, unrelated_vocabulary(200)}) {
    std::vector<std::string> transcripts;
    for (const auto& recording : recordings) {
      // 10 ms frames, as the stream delivers them
      auto result = transcribe(*engine(), recording.pcm, 320, TranscriptionRequest("en", vocabulary));
      ASSERT_TRUE(result) << recording.name << ": " << result.error().message;
      transcripts.push_back(*result);
    }
    const double rate = word_error_rate(recordings, transcripts);
    EXPECT_LT(rate, kWordErrorBound) << "transcripts:\n" << testing::PrintToString(transcripts);
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(transcripts[1][0]))) << transcripts[1];
    if (vocabulary.empty()) {
      plain_rate = rate;
    } else {
      EXPECT_LE(rate, plain_rate + 0.02) << vocabulary.size() << " unrelated entries; transcripts:\n"
                                         << testing::PrintToString(transcripts);
    }
  }
}

TEST(PocketSphinxEngine, HearsTheUsersWordsAndWritesThemAsTheUserDoes) {
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u);
  ASSERT_TRUE(engine());
  struct Case {
    const char* what;
    std::string pcm;
    std::vector<std::string> vocabulary;
    const char* written;
  } cases[] = {
      // Words the dictionary lacks, one of them in a phrase.
      {"a product name", spoken("We run the new service on Kubernetes every day."), {"Kubernetes"}, "Kubernetes"},
      {"a full name",
       spoken("Please send the report to Chiamaka Okonkwo before Friday."),
       {"Chiamaka Okonkwo"},
       "Chiamaka Okonkwo"},
      // A word the dictionary has, written as the user spells it.
      {"a name in real speech", recordings[0].pcm, {"Dashwood"}, "Dashwood"},
  };
  for (const auto& c : cases) {
    const auto plain = transcribe(*engine(), c.pcm, 320, TranscriptionRequest("en"));
    EXPECT_EQ(outcome(plain).find(c.written), std::string::npos) << c.what << ": " << outcome(plain);
    const auto learnt = transcribe(*engine(), c.pcm, 320, TranscriptionRequest("en", c.vocabulary));
    EXPECT_NE(outcome(learnt).find(c.written), std::string::npos) << c.what << ": " << outcome(learnt);
  }
}

// Decoders are kept for the next dictation; one that learnt words must not serve a
// dictation with other words or none.
TEST(PocketSphinxEngine, ADecoderServesOnlyDictationsWithItsVocabulary) {
  ASSERT_TRUE(engine());
  const std::string pcm = spoken("We run the new service on Kubernetes every day.");
  struct Step {
    std::vector<std::string> vocabulary;
    bool hears_the_word;
  } steps[] = {
      {{"Kubernetes"}, true},
      {{}, false},
      {{"Grafana"}, false},
      {{"Kubernetes"}, true},
      {{"Kubernetes", "Grafana"}, true},
      {{}, false},
  };
  for (const auto& step : steps) {
    const auto result = transcribe(*engine(), pcm, 320, TranscriptionRequest("en", step.vocabulary));
    EXPECT_EQ(outcome(result).find("Kubernetes") != std::string::npos, step.hears_the_word)
        << testing::PrintToString(step.vocabulary) << ": " << outcome(result);
  }
}

TEST(PocketSphinxEngine, AnEntryThatCannotBeSaidIsLeftOutWithOneLine) {
  auto opened = PocketSphinxEngine::open();  // its own decoders: the log lines come when one learns the words
  ASSERT_TRUE(opened);
  const std::string pcm = spoken("We run the new service on Kubernetes every day.");
  testing::internal::CaptureStderr();
  const auto result =
      transcribe(**opened, pcm, 320,
                 TranscriptionRequest("en", {"k8s", "Kubernetes", "\xe6\x9d\xb1\xe4\xba\xac", "node.js rocks"}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(outcome(result).find("Kubernetes"), std::string::npos) << outcome(result);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  for (const char* word : {"\"k8s\"", "\"\xe6\x9d\xb1\xe4\xba\xac\"", "\"node.js\""}) {
    EXPECT_NE(log.find(word), std::string::npos) << word << " in " << log;
  }
}

TEST(PocketSphinxEngine, PiecesOfOddLengthGiveTheSameWords) {
  auto recordings = librivox_recordings();
  ASSERT_FALSE(recordings.empty());
  ASSERT_TRUE(engine());
  const auto& recording = recordings[1];
  // (Pairs of runs, from when a decoder carried its normalisation from one dictation to the
  // next; each run now starts from the same state.)
  (void)transcribe(recording.pcm, 320);
  auto whole = transcribe(recording.pcm, 320);
  (void)transcribe(recording.pcm, 333);
  auto odd = transcribe(recording.pcm, 333);
  ASSERT_TRUE(whole && odd);
  EXPECT_EQ(*odd, *whole);
}

// A decoder serves many dictations; what it heard before must not change what it hears now.
TEST(PocketSphinxEngine, ASentenceGivesTheSameWordsWhateverCameBefore) {
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u);
  // Quiet hum with a DC offset: what a cheap microphone gives before the user speaks.
  std::string hum;
  std::uint32_t noise = 1;
  for (int i = 0; i < 3 * 16000; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const auto sample = static_cast<std::int16_t>(4000 + static_cast<int>(noise >> 25) - 64);
    hum += static_cast<char>(sample & 0xff);
    hum += static_cast<char>((sample >> 8) & 0xff);
  }
  // The words of each sentence from decoders that never heard anything else.
  std::vector<std::string> fresh;
  for (const auto& recording : recordings) {
    auto opened = PocketSphinxEngine::open();
    ASSERT_TRUE(opened);
    auto transcription = (*opened)->begin(TranscriptionRequest("en"));
    for (std::size_t at = 0; at < recording.pcm.size(); at += 320) {
      transcription->feed(std::string_view(recording.pcm).substr(at, 320));
    }
    auto result = transcription->finish();
    fresh.push_back(result ? *result : result.error().code);
  }
  ASSERT_TRUE(engine());
  struct Case {
    const char* what;
    std::string pcm;
  } before[] = {
      {"another sentence", recordings[4].pcm},
      {"quiet hum with a DC offset", hum},
  };
  for (const auto& predecessor : before) {
    for (std::size_t i = 0; i < recordings.size(); ++i) {
      (void)transcribe(predecessor.pcm, 320);
      auto result = transcribe(recordings[i].pcm, 320);
      EXPECT_EQ(result ? *result : result.error().code, fresh[i])
          << recordings[i].name << " after " << predecessor.what;
    }
  }
}

// The running guess is read between pieces while the decoder is in mid-utterance; asking
// for it must leave the decoding as it was.
TEST(PocketSphinxEngine, TheRunningGuessGrowsWithTheSpeechAndLeavesTheOutcomeAlone) {
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u);
  ASSERT_TRUE(engine());
  for (const auto& recording : recordings) {
    SCOPED_TRACE(recording.name);
    const auto plain = transcribe(recording.pcm, 320);
    auto transcription = engine()->begin(TranscriptionRequest("en"));
    std::vector<std::pair<std::size_t, std::string>> guesses;  // bytes fed, guess
    for (std::size_t at = 0; at < recording.pcm.size(); at += 320) {
      transcription->feed(std::string_view(recording.pcm).substr(at, 320));
      if ((at / 320) % 20 == 19) guesses.emplace_back(at + 320, transcription->partial());  // every 200 ms of audio
    }
    const auto guessed = transcription->finish();
    EXPECT_EQ(outcome(guessed), outcome(plain));
    ASSERT_TRUE(guessed);
    // Words show up in the first half of the speech, written as the outcome writes them, and
    // the last guess holds nearly the outcome's words.
    const auto first = std::find_if(guesses.begin(), guesses.end(), [](const auto& g) { return !g.second.empty(); });
    ASSERT_NE(first, guesses.end());
    EXPECT_LT(first->first, recording.pcm.size() / 2) << first->second;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(first->second[0]))) << first->second;
    const auto words = talvira::testing::words_of(*guessed);
    EXPECT_LE(talvira::testing::edit_distance(talvira::testing::words_of(guesses.back().second), words) * 4,
              words.size())
        << guesses.back().second << " | " << *guessed;
  }
}

TEST(PocketSphinxEngine, WritesSpokenPunctuationAsMarks) {
  struct Case {
    const char* words;
    const char* on;
    const char* off;
  } cases[] = {
      {"hello comma world", "Hello, world", "Hello comma world"},
      {"it works period then it stops", "It works. Then it stops", "It works period then it stops"},
      {"it works full stop then it stops", "It works. Then it stops", "It works full stop then it stops"},
      {"are you there question mark yes", "Are you there? Yes", "Are you there question mark yes"},
      {"wow exclamation mark i'm here", "Wow! I'm here", "Wow exclamation mark I'm here"},
      {"note colon buy milk", "Note: buy milk", "Note colon buy milk"},
      {"dear anna comma new line thanks", "Dear anna,\nthanks", "Dear anna comma new line thanks"},
      {"first new paragraph second", "First\n\nSecond", "First new paragraph second"},
      // Only the whole phrase is a mark; its words alone stay words.
      {"a new question for the full team", "A new question for the full team", "A new question for the full team"},
      {"mark my words period period", "Mark my words..", "Mark my words period period"},
      {"end question mark", "End?", "End question mark"},
      {"period", ".", "Period"},
      {"", "", ""},
      {"  spaced   out  ", "Spaced out", "Spaced out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written_text(c.words, SpokenPunctuation::On), c.on) << c.words;
    EXPECT_EQ(written_text(c.words, SpokenPunctuation::Off), c.off) << c.words;
  }
}

TEST(PocketSphinxEngine, EndsWithoutWordsOrInAnotherLanguageWithItsFailure) {
  ASSERT_TRUE(engine());
  const std::string second_of_silence(32000, '\0');
  struct Case {
    const char* what;
    std::string pcm;
    std::string language;
    const char* code;
    const char* message;
  } cases[] = {
      {"a second of silence", second_of_silence, "en", "no_speech", "No speech was detected."},
      {"no audio at all", "", "auto", "no_speech", "No speech was detected."},
      {"German", librivox_recordings().at(1).pcm, "de", "unsupported_language",
       "The local service understands only English. Choose English or automatic as the speaking language."},
  };
  for (const auto& c : cases) {
    auto result = transcribe(c.pcm, 320, c.language);
    ASSERT_FALSE(result) << c.what << " gave \"" << *result << "\"";
    EXPECT_EQ(result.error().code, c.code) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
  }
}

TEST(PocketSphinxEngine, AMissingModelIsRefusedWithTheMissingFile) {
  auto opened = PocketSphinxEngine::open("/nonexistent/model");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "The PocketSphinx model is missing: /nonexistent/model/en-us does not exist (install "
            "pocketsphinx-en-us or give --model).");
}

}  // namespace
}  // namespace local_service

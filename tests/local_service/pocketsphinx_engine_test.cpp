// The embedded engine on real speech: the LibriVox sentences with their reference words.
#include <gtest/gtest.h>

#include "local_service/librivox.h"
#include "local_service/pocketsphinx_engine.h"

namespace devservice {
namespace {

using talvira::testing::librivox_recordings;
using talvira::testing::word_error_rate;

// Measured 0.27 on these five sentences; the bound leaves room for a rebuilt model or
// library while still catching audio that reaches the decoder damaged (byte order, lost
// or repeated pieces), which drives the rate far above 0.5.
constexpr double kWordErrorBound = 0.40;

std::unique_ptr<PocketSphinxEngine>& engine() {
  static auto engine = [] {
    auto opened = PocketSphinxEngine::open();
    if (!opened) ADD_FAILURE() << opened.error();
    return opened ? std::move(*opened) : nullptr;
  }();
  return engine;
}

TranscriptResult transcribe(const std::string& pcm, std::size_t piece, const std::string& language = "en") {
  auto transcription = engine()->begin(language);
  for (std::size_t at = 0; at < pcm.size(); at += piece) transcription->feed(std::string_view(pcm).substr(at, piece));
  return transcription->finish();
}

TEST(PocketSphinxEngine, TranscribesTheLibrivoxSentencesWithinTheErrorBound) {
  auto recordings = librivox_recordings();
  ASSERT_EQ(recordings.size(), 5u) << "pocketsphinx-testdata is not installed";
  ASSERT_TRUE(engine());
  std::vector<std::string> transcripts;
  for (const auto& recording : recordings) {
    auto result = transcribe(recording.pcm, 320);  // 10 ms frames, as the stream delivers them
    ASSERT_TRUE(result) << recording.name << ": " << result.error().message;
    transcripts.push_back(*result);
  }
  const double rate = word_error_rate(recordings, transcripts);
  EXPECT_LT(rate, kWordErrorBound) << "transcripts:\n" << testing::PrintToString(transcripts);
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(transcripts[1][0]))) << transcripts[1];
}

TEST(PocketSphinxEngine, PiecesOfOddLengthGiveTheSameWords) {
  auto recordings = librivox_recordings();
  ASSERT_FALSE(recordings.empty());
  ASSERT_TRUE(engine());
  const auto& recording = recordings[1];
  // Two runs of the same audio in a row: the first settles the decoder's running channel
  // normalisation, so the second of each pair compares like with like.
  transcribe(recording.pcm, 320);
  auto whole = transcribe(recording.pcm, 320);
  transcribe(recording.pcm, 333);
  auto odd = transcribe(recording.pcm, 333);
  ASSERT_TRUE(whole && odd);
  EXPECT_EQ(*odd, *whole);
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
}  // namespace devservice

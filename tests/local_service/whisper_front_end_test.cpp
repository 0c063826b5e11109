// Whisper's log-mel front end against the reference feature extractor's figures for a
// LibriVox recording, its mel filters, and the sentences of a bad preprocessor_config.json.
#include "local_service/engines/whisper/front_end.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "local_service/librivox.h"

namespace local_service::whisper {
namespace {

namespace fs = std::filesystem;

// Checks the spectrograms FrontEnd makes and the loader that configures it. A FrontEndConfig comes
// either from load_front_end_config, which gives a value or an error sentence, or from
// slaney_config, which needs no model folder. A FrontEnd built from it turns samples into mel
// values, stored one band after another. The tests that compare with the published model skip
// without its folder; the others use generated audio or small files in a temporary folder. The
// fixture path comes from __FILE__, so the source tree must be reachable when the tests run.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "whisper";

// The published whisper-tiny folder, or empty (the test is skipped) without one.
fs::path whisper_tiny() {
  // The null test comes first because no path can be built from a null pointer. A folder without
  // the configuration file counts as none, so the tests skip instead of failing.
  const char* folder = std::getenv("TALVIRA_WHISPER_TINY");
  if (folder == nullptr || !fs::exists(fs::path(folder) / "preprocessor_config.json")) return {};
  return folder;
}

constexpr const char* kNoModel =
    "TALVIRA_WHISPER_TINY does not name a whisper-tiny model folder (from the Hugging Face hub, as published)";

// A file that cannot be opened yields an empty vector, which the caller's size check turns into a
// failure. The division drops a trailing partial float: 10 bytes give 2 values, and only 8 bytes
// are copied.
std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

std::vector<float> first_librivox_samples() {
  const auto recordings = talvira::testing::librivox_recordings();
  if (recordings.empty()) return {};
  const std::string& pcm = recordings.front().pcm;
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::int16_t s = 0;
    std::memcpy(&s, pcm.data() + 2 * i, 2);
    // Maps the 16-bit range to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
    samples[i] = static_cast<float>(s) / 32768.0f;
  }
  return samples;
}

FrontEndConfig slaney_config() {
  FrontEndConfig config;
  // The filters are sized from the config's own fields, so the bank agrees with the n_mels and
  // n_fft that the FrontEnd will use.
  config.mel_filters = slaney_mel_filters(config.n_mels, config.n_fft, config.sample_rate);
  return config;
}

TEST(WhisperFrontEnd, MatchesTheReferenceFeatures) {
  const fs::path folder = whisper_tiny();
  if (folder.empty()) GTEST_SKIP() << kNoModel;
  const auto samples = first_librivox_samples();
  ASSERT_FALSE(samples.empty()) << "the LibriVox recordings of pocketsphinx-testdata are missing";
  auto config = load_front_end_config(folder / "preprocessor_config.json", 80);
  ASSERT_TRUE(config) << config.error();
  const FrontEnd front_end(*config);

  // The 30 s window (its first 720 frames: the speech, its end and the silence after it),
  // and the same audio cut to a 5 s window.
  struct Case {
    const char* fixture;
    int frames;
    int compared;
  } cases[] = {{"mel_librivox1.f32", 3000, 720}, {"mel_librivox1_5s.f32", 500, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto expected = read_floats(kFixtures / c.fixture);
    // The first fixture must hold 80 x 720 = 57600 floats; a missing or cut one stops here, before
    // the loop reads past its end.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(80) * c.compared);
    const auto mel = front_end.log_mel(samples, c.frames);
    ASSERT_EQ(mel.size(), static_cast<std::size_t>(80) * c.frames);
    float worst = 0.0f;
    for (int m = 0; m < 80; ++m) {
      for (int t = 0; t < c.compared; ++t) {
        // The two arrays have different strides, since the fixture keeps only the compared frames:
        // in the first case band 1 starts at index 3000 in mel but at 720 in expected.
        worst = std::max(worst, std::abs(mel[m * c.frames + t] - expected[m * c.compared + t]));
      }
    }
    EXPECT_LE(worst, 1e-4f);
  }
}

TEST(WhisperFrontEnd, SlaneyFiltersAreTheModelsOwn) {
  const fs::path folder = whisper_tiny();
  if (folder.empty()) GTEST_SKIP() << kNoModel;
  auto config = load_front_end_config(folder / "preprocessor_config.json", 80);
  ASSERT_TRUE(config) << config.error();
  const auto computed = slaney_mel_filters(80, 400, 16000);
  // Equal sizes let one index walk both banks: 80 bands of 400 / 2 + 1 = 201 bins, 16080 weights.
  ASSERT_EQ(computed.size(), config->mel_filters.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < computed.size(); ++i)
    worst = std::max(worst, std::abs(computed[i] - config->mel_filters[i]));
  EXPECT_LE(worst, 1e-6f);
}

TEST(WhisperFrontEnd, SilenceAndShortWindows) {
  const FrontEnd front_end(slaney_config());
  // Silence is the floor everywhere: log10(1e-10) scaled.
  for (const int frames : {1, 2, 3000}) {
    const auto mel = front_end.log_mel({}, frames);
    ASSERT_EQ(mel.size(), static_cast<std::size_t>(80) * frames);
    // The scaling is (log10 + 4) / 4, so the floor of -10 becomes -6 / 4 = -1.5.
    for (const float v : mel) ASSERT_FLOAT_EQ(v, -1.5f) << frames;
  }
  EXPECT_TRUE(front_end.log_mel({}, 0).empty());
  // Windows shorter than the FFT's reach mirror the audio more than once; values stay finite
  // and within the clip.
  std::vector<float> tone(400);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.3f * static_cast<float>(i));
  // At a hop of 160 samples one frame spans 160, fewer than the 200 a 400-point FFT reaches to
  // each side, so a single reflection is not enough.
  for (const int frames : {1, 2, 5}) {
    const auto mel = front_end.log_mel(tone, frames);
    const float peak = *std::max_element(mel.begin(), mel.end());
    for (const float v : mel) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_GE(v, peak - 2.0f - 1e-6f);  // 8 log10 units, scaled by 4
    }
  }
}

// Plans are made under a lock and executed from many threads: every thread's spectrogram
// is the one a single thread computes.
TEST(WhisperFrontEnd, ThreadsComputeTheSameFeatures) {
  std::vector<float> chirp(16000 * 5);
  for (std::size_t i = 0; i < chirp.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    // The phase (200 + 300t)t has the slope 200 + 600t, so the pitch climbs from 200 Hz to 3200 Hz
    // over the five seconds and the frames differ from one another.
    chirp[i] = 0.3f * std::sin(2.0f * 3.14159265f * (200.0f + 300.0f * t) * t);
  }
  const FrontEnd shared(slaney_config());
  const auto expected = shared.log_mel(chirp, 500);
  // Sized before any thread starts: each thread assigns its own element and the outer vector never
  // reallocates, so no lock is needed here.
  std::vector<std::vector<float>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Even threads share one
    // FrontEnd; odd ones build their own, so construction also runs beside execution.
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        results[i] = shared.log_mel(chirp, 500);
      } else {
        const FrontEnd own(slaney_config());
        results[i] = own.log_mel(chirp, 500);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Compared bit for bit, with no tolerance, and only after the joins have made every result
  // visible to this thread.
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

class WhisperFrontEndConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("talvira-front-end-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path write(const std::string& text) {
    const auto path = folder_ / "preprocessor_config.json";
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // loader opens the path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path folder_;
};

TEST_F(WhisperFrontEndConfig, RefusesWhatItCannotUseWithASentence) {
  // A well-formed bank for 80 bands, which the 128-band case uses to show that the row count is
  // checked against the model's bands.
  const std::string filters_80_by_201 = [] {
    std::string rows;
    for (int m = 0; m < 80; ++m) {
      rows += m ? ",[" : "[";
      for (int k = 0; k < 201; ++k) rows += k ? ",0.5" : "0.5";
      rows += "]";
    }
    return "[" + rows + "]";
  }();
  struct Case {
    const char* name;
    std::string file;  // empty: no file at all
    int n_mels;
    std::string sentence;
  } cases[] = {
      {"missing", "", 80, "The Whisper model's preprocessor_config.json is missing or unreadable"},
      {"not JSON", "{\"feature_size\": 80,", 80, "The Whisper model's preprocessor_config.json is not a JSON object"},
      {"other mel bands", R"({"feature_size": 128})", 80,
       "The Whisper model's preprocessor_config.json gives 128 mel bands but the model reads 80"},
      {"filters for other bands", R"({"feature_size": 128, "mel_filters": )" + filters_80_by_201 + "}", 128,
       "The Whisper model's preprocessor_config.json has \"mel_filters\" that are not 128 rows of 201 numbers"},
      {"ragged filters", R"({"mel_filters": [[1, 2], [3]]})", 80,
       "The Whisper model's preprocessor_config.json has \"mel_filters\" that are not 80 rows of 201 numbers"},
      {"another rate", R"({"sampling_rate": 44100})", 80,
       "The Whisper model's preprocessor_config.json asks for audio at 44100 Hz; the service records at 16000 Hz"},
      {"bad hop", R"({"hop_length": "160"})", 80,
       "The Whisper model's preprocessor_config.json has no positive whole number for \"hop_length\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so that a case with no text really finds none; removing an
    // absent file is no error.
    fs::remove(folder_ / "preprocessor_config.json");
    const auto path = c.file.empty() ? folder_ / "preprocessor_config.json" : write(c.file);
    const auto config = load_front_end_config(path, c.n_mels);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), c.sentence + " (" + path.string() + ").");
  }
}

TEST_F(WhisperFrontEndConfig, ComputesFiltersTheFileLeavesOut) {
  const auto config = load_front_end_config(write(R"({"feature_size": 80, "n_fft": 400, "hop_length": 160})"), 80);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->mel_filters, slaney_mel_filters(80, 400, 16000));
  // The file gives no chunk length or sampling rate, so this is the default window: 30 s x 16000
  // Hz = 480000 samples.
  EXPECT_EQ(config->chunk_samples, 480000);
}

}  // namespace
}  // namespace local_service::whisper

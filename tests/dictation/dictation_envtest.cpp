// A dictation through the real microphone path: ALSA "default" -> PulseAudio, whose null
// sink's monitor is the default source, so speech played with paplay is what the
// microphone hears. Runs inside scripts/test-env.
#include <cstdlib>

#include "dictation/dictation_fixture.h"

namespace talvira {
namespace {

using local_service::transcript_for;

class RealMicrophone : public testing::DictationFixture {
 protected:
  void SetUp() override {
    DictationFixture::SetUp();
    // The real capture thread instead of the scripted one.
    DictationServices s = dictation_services(app);
    s.start_capture = default_dictation_services().start_capture;
    set_dictation_services(app, s);
  }
};

TEST_F(RealMicrophone, SpokenWordsReachTheServiceAndComeBackAsTheTranscript) {
  ASSERT_TRUE(invoke("start_dictation"));
  ASSERT_TRUE(wait_for_phase("recording", std::chrono::seconds(15))) << state().dump();
  auto speech = std::async(std::launch::async, [] {
    return std::system(
        "espeak-ng --stdout 'Talvira turns the spoken word into text.' 2>/dev/null | paplay 2>/dev/null");
  });
  ASSERT_EQ(speech.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "espeak-ng | paplay did not finish";
  EXPECT_EQ(speech.get(), 0);
  ASSERT_TRUE(invoke("stop_dictation"));
  json final_state = wait_until_done();

  auto record = dictations.last();
  ASSERT_TRUE(record);
  EXPECT_EQ(final_state.value("phase", ""), "success") << final_state.dump();
  EXPECT_GT(record->audio.size(), 32000u);  // more than a second of audio
  EXPECT_EQ(record->audio.size() % 2, 0u);
  EXPECT_EQ(final_state.value("text", ""), transcript_for(record->audio));
  // Speech, not silence: some sample is loud.
  int peak = 0;
  for (std::size_t i = 0; i + 1 < record->audio.size(); i += 2) {
    int v = static_cast<std::int16_t>(static_cast<std::uint8_t>(record->audio[i]) |
                                      (static_cast<std::uint8_t>(record->audio[i + 1]) << 8));
    peak = std::max(peak, std::abs(v));
  }
  EXPECT_GT(peak, 1000);
  EXPECT_EQ(app.state().microphone_status.get(), "granted");
  EXPECT_FALSE(std::filesystem::exists(pending_file()));
}

}  // namespace
}  // namespace talvira

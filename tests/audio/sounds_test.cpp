/*
 * Checks the start and stop chimes in three layers: chime_value as a function of time, fill_chime
 * writing that value into interleaved float, signed and unsigned blocks, and SoundPlayer putting
 * it out on a fake device. The first layer is held to a formula written out here, while the other
 * two take chime_value itself as their reference, so an error in the waveform shows in the first
 * test alone. Recorded playbacks are read only after the player has gone out of scope, because its
 * destructor waits for the requested sounds.
 */
#include "audio/sounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/fake_audio_host.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using testing::FakeAudioHost;

// The fades are plain factors from 0 to 1, worked out by hand in each case, so the envelope is not
// computed the same way twice. t counts from the start of the chime, not of the note.
double formula(double f, double t, double fade_in, double fade_out) {
  return 0.12 * std::sin(2 * std::numbers::pi * f * t) * fade_in * fade_out;
}

TEST(ChimeTest, SamplesAtChosenInstantsFollowTheFormula) {
  struct Case {
    bool start;
    double t;
    double expected;
  };
  // The first note ends at 75 ms and the second at 150 ms, each with a fall of 25 ms: 15 ms before
  // the end gives 15 / 25 = 0.6, and 10 ms before it 0.4. At 79 ms the second note is 4 ms into
  // its 8 ms rise, hence 0.5.
  const Case cases[] = {
      {true, 0.0, 0.0},
      {true, 0.004, formula(660, 0.004, 0.5, 1)},  // half way up the 8 ms rise
      {true, 0.0301, formula(660, 0.0301, 1, 1)},  // full level
      {true, 0.060, formula(660, 0.060, 1, 0.6)},  // 15 ms before the note ends
      {true, 0.079, formula(880, 0.079, 0.5, 1)},  // second note: t is not reset
      {true, 0.140, formula(880, 0.140, 1, 0.4)},
      {true, 0.150, 0.0},
      {true, 0.2, 0.0},
      {false, 0.0301, formula(880, 0.0301, 1, 1)},  // the stop sound starts high
      {false, 0.079, formula(660, 0.079, 0.5, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(chime_value(c.start, c.t), c.expected, 1e-6) << (c.start ? "start" : "stop") << " at " << c.t;
  }
  // Full level inside a note is 0.12 at most.
  float peak = 0;
  // At 660 Hz a cycle has about 73 samples, so one falls close enough to a crest for the tolerance
  // of 0.001.
  for (int i = 0; i < 7200; ++i) peak = std::max(peak, std::fabs(chime_value(true, i / 48000.0)));
  EXPECT_NEAR(peak, 0.12, 0.001);
}

TEST(ChimeTest, FillWritesEveryChannelInTheOutputFormatAndRunsOnAcrossBlocks) {
  ToneState state{3, 0, 48000, true};
  std::vector<float> f32(3 * 100);
  fill_chime(state, std::span<float>(f32));
  EXPECT_EQ(state.frames_written, 100u);
  for (std::size_t frame = 0; frame < 100; ++frame) {
    float expected = chime_value(true, frame / 48000.0);
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(f32[frame * 3 + c], expected);
  }

  std::vector<std::int16_t> s16(3 * 100);
  // The state goes on at frame 100 although the sample type changes, which is why the expected
  // values below add 100.
  fill_chime(state, std::span<std::int16_t>(s16));
  std::vector<std::uint16_t> u16(3 * 100);
  // A new state set to frame 100 must give the same sound as one that got there by filling.
  ToneState again{3, 100, 48000, true};
  fill_chime(again, std::span<std::uint16_t>(u16));
  for (std::size_t frame = 0; frame < 100; ++frame) {
    float value = chime_value(true, (100 + frame) / 48000.0);
    // The fraction is cut off, not rounded: 0.12 * 32768 = 3932.16 becomes 3932. The unsigned form
    // is the same number moved up by 32768, so its silence is 32768 and not 0.
    auto expected = static_cast<std::int16_t>(std::trunc(value * 32768.0f));
    EXPECT_EQ(s16[frame * 3], expected) << frame;
    EXPECT_EQ(u16[frame * 3], static_cast<std::uint16_t>(expected + 32768)) << frame;
  }
}

TEST(ChimeTest, LastsSevenThousandTwoHundredFramesAt48k) {
  ToneState state{1, 0, 48000, false};
  std::vector<float> block(8000);
  fill_chime(state, std::span<float>(block));
  // The wave also crosses zero inside the notes, so the last nonzero frame marks the end, not the
  // first zero. 150 ms at 48 kHz are 7200 frames.
  std::size_t last_sound = 0;
  for (std::size_t i = 0; i < block.size(); ++i)
    if (block[i] != 0) last_sound = i;
  EXPECT_LT(last_sound, 7200u);
  EXPECT_GT(last_sound, 7150u);
}

TEST(SoundPlayerTest, PlaysRequestsInOrderAndSkipsWhatTheOutputCannotTake) {
  auto host = std::make_shared<FakeAudioHost>();
  auto out = host->add("Speakers");
  out->out.config = {2, 48000, SampleFormat::F32};
  {
    SoundPlayer player(host);
    player.play(true);
    player.play(false);
  }  // waits for both
  auto played = out->playbacks();
  ASSERT_EQ(played.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const bool start = i == 0;
    ASSERT_GE(played[i].size(), 7200u) << "the stream stays open past the chime";
    // The index is a frame number, although the output has two channels.
    for (std::size_t frame : {240u, 1500u, 4000u, 6000u, 7100u})
      EXPECT_FLOAT_EQ(played[i][frame], chime_value(start, frame / 48000.0)) << i << " frame " << frame;
  }

  struct Case {
    const char* what;
    std::function<void(testing::FakeAudioDevice&)> arrange;
  };
  const Case failures[] = {
      {"32-bit integer output", [](auto& d) { d.out.config.format = SampleFormat::S32; }},
      {"unknown format", [](auto& d) { d.out.config.format = SampleFormat::Other; }},
      {"configuration unreadable", [](auto& d) { d.output_config_error = "no"; }},
      {"stream cannot be built", [](auto& d) { d.build_error = "no"; }},
      {"stream cannot start", [](auto& d) { d.start_error = "no"; }},
  };
  // Two requests each: the second must be dealt with even after the first has failed, and the
  // player's destructor must still return.
  for (const Case& c : failures) {
    SCOPED_TRACE(c.what);
    auto h = std::make_shared<FakeAudioHost>();
    auto broken = h->add("Broken");
    c.arrange(*broken);
    SoundPlayer player(h);
    player.play(true);
    player.play(false);
  }  // nothing raised, nothing hangs

  auto no_output = std::make_shared<FakeAudioHost>();
  SoundPlayer player(no_output);
  player.play(true);
}

TEST(SoundPlayerTest, UnsignedAndSignedOutputsGetTheSameChime) {
  for (SampleFormat format : {SampleFormat::S16, SampleFormat::U16}) {
    auto host = std::make_shared<FakeAudioHost>();
    auto out = host->add("Speakers");
    out->out.config = {1, 44100, format};
    {
      SoundPlayer player(host);
      player.play(true);
    }
    auto played = out->playbacks();
    ASSERT_EQ(played.size(), 1u);
    // 150 ms at 44.1 kHz are 6615 frames. The tolerance below is one 16-bit step, which is what
    // cutting off the fraction can cost.
    ASSERT_GE(played[0].size(), 6615u);
    for (std::size_t frame : {500u, 3000u, 6000u})
      EXPECT_NEAR(played[0][frame], chime_value(true, frame / 44100.0), 1.0 / 32768) << sample_format_name(format);
  }
}

TEST(SoundPlayerTest, ThreadStartsOnlyWithTheFirstRequest) {
  // A player nobody asks never opens the output.
  auto host = std::make_shared<FakeAudioHost>();
  auto out = host->add("Speakers");
  { SoundPlayer player(host); }
  EXPECT_EQ(out->output_streams_started, 0);
}

}  // namespace
}  // namespace talvira

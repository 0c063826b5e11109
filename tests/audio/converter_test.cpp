/*
 * Feeds blocks of known samples to CaptureConverter and checks the 16 kHz mono, 16-bit
 * little-endian bytes that collect in its pending buffer. Most tests call convert, read pending or
 * take_pending, and decode the bytes with samples_of to compare them with values worked out
 * separately. The converter keeps its position in the input between calls, so the tests also cut
 * one signal into different blocks and expect the same bytes. The level counter is driven on its
 * own through level_due, without converting audio.
 */
#include "audio/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace talvira {
namespace {

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::vector<std::int16_t> out;
  // The low byte comes first. 0xff, 0xff joins to 0xffff, which reads as -1 once cast to a signed
  // value. An odd last byte fails the check above and is skipped here, so the loop stays in
  // bounds.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  return out;
}

// Makes a view, not a copy: the vector must outlive the block. T selects the sample format that
// the converter sees.
template <class T>
InputBlock block_of(const std::vector<T>& v) {
  return std::span<const T>(v.data(), v.size());
}

// The output value the wire format defines for a full-scale float.
std::int16_t expected_wire(double y) {
  // Limiting comes before scaling, so 1.5 gives 32767 and -1.5 gives -32767; -32768 is never
  // produced. The cut is toward zero: 0.5 * 32767 = 16383.5 becomes 16383.
  y = std::clamp(y, -1.0, 1.0);
  return static_cast<std::int16_t>(std::trunc(y * 32767.0));
}

TEST(ConverterTest, StereoFloatAt48kAveragesTheChannelsAndKeepsEveryThirdSample) {
  CaptureConverter converter(2, 48000);
  std::vector<float> block;
  // The channels carry different signals, so taking just one of them instead of the average would
  // show.
  for (int f = 0; f < 4800; ++f) {
    block.push_back(static_cast<float>(0.8 * std::sin(f * 0.01)));         // left
    block.push_back(static_cast<float>(-0.3 + 0.1 * std::cos(f * 0.03)));  // right
  }
  ConvertedBlock result = converter.convert(block_of(block));
  EXPECT_EQ(result.frames, 4800u);
  auto out = samples_of(converter.pending());
  ASSERT_EQ(converter.pending().size(), 3200u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    // Output k comes from input frame 3k, because 48,000 / 16,000 = 3. With two interleaved
    // channels that frame starts at index 6k. 4,800 frames thus give 1,600 samples, or 3,200
    // bytes.
    float mono = (block[6 * k] + block[6 * k + 1]) / 2.0f;
    EXPECT_NEAR(out[k], expected_wire(mono), 1) << "output sample " << k;
  }
}

TEST(ConverterTest, At44100OneSecondGivesSixteenThousandInterpolatedSamples) {
  CaptureConverter converter(1, 44100);
  std::vector<std::int16_t> all;
  // A slow ramp, so that interpolation between neighbours is visible in the result.
  for (int start = 0; start < 44100; start += 441) {
    std::vector<std::int16_t> block;
    for (int i = start; i < start + 441; ++i) block.push_back(static_cast<std::int16_t>(i - 22050));
    converter.convert(block_of(block));
    auto part = samples_of(converter.take_pending());
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_NEAR(static_cast<double>(all.size()), 16000.0, 1.0);
  for (std::size_t k = 1; k < all.size(); k += 997) {
    double position = static_cast<double>(k) * 44100.0 / 16000.0;  // in input samples
    // On a ramp, linear interpolation gives the ramp's own value at the fractional position. For k
    // = 1 that is position 2.75625, so (2.75625 - 22050) / 32768 * 32767 = about -22046.6. The
    // tolerance leaves room for the cut toward zero.
    double value = (position - 22050.0) / 32768.0;
    EXPECT_NEAR(all[k], value * 32767.0, 1.5) << "output sample " << k << " at input position " << position;
  }
}

TEST(ConverterTest, SampleValuesAtTheEdgesOfEachFormat) {
  struct Case {
    const char* what;
    InputBlock block;
    std::vector<std::int16_t> expected;
  };
  // These vectors have names because the cases below only view them; temporaries would be gone
  // before the loop runs.
  const std::vector<std::int16_t> s16{-32768, 32767, 0, -1, 16384};
  const std::vector<std::uint16_t> u16{32768, 0, 65535, 49152};
  const std::vector<float> f32{1.5f, -1.5f, 0.5f, -0.0000305f, 0.99999f};
  const Case cases[] = {
      // -32,768 is -1.0 and the scale is 32,767; -1 is -0.99997 of a step, cut toward zero.
      {"s16", block_of(s16), {-32767, 32766, 0, 0, 16383}},
      // 32,768 is the unsigned zero.
      {"u16", block_of(u16), {0, -32767, 32766, 16383}},
      // Out-of-range floats are limited, tiny negatives cut toward zero.
      {"f32", block_of(f32), {32767, -32767, 16383, 0, 32766}},
  };
  for (const Case& c : cases) {
    // One channel at 16 kHz needs neither mixing nor interpolation, so each output shows the
    // conversion of a single input value.
    CaptureConverter converter(1, 16000);
    converter.convert(c.block);
    EXPECT_EQ(samples_of(converter.pending()), c.expected) << c.what;
  }
}

TEST(ConverterTest, OutputIsLittleEndian) {
  CaptureConverter converter(1, 16000);
  std::vector<std::int16_t> in{0x1234, -2};
  converter.convert(block_of(in));
  // 0x1234 / 32768 * 32767 = 4659.86 -> 4659 = 0x1233; -2 -> -1.99994 -> -1 = 0xffff.
  EXPECT_EQ(converter.pending(), (std::vector<std::uint8_t>{0x33, 0x12, 0xff, 0xff}));
}

TEST(ConverterTest, SixteenKilohertzPassesEverySampleThrough) {
  CaptureConverter converter(1, 16000);
  std::vector<float> in;
  for (int i = 0; i < 1000; ++i) in.push_back(static_cast<float>(std::sin(i * 0.37) * 0.9));
  converter.convert(block_of(in));
  auto out = samples_of(converter.pending());
  ASSERT_EQ(out.size(), in.size());
  // Compared exactly, since at a step of one input frame no value is interpolated.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], to_wire_sample(in[i])) << i;
}

TEST(ConverterTest, PartialTrailingFrameIsIgnored) {
  CaptureConverter converter(2, 16000);
  // Seven samples on two channels: three frames; the loud seventh sample must not count.
  std::vector<std::int16_t> in{1000, 3000, -2000, -4000, 0, 0, 32767};
  ConvertedBlock result = converter.convert(block_of(in));
  EXPECT_EQ(result.frames, 3u);
  // The peak is taken after mixing. The second frame averages to -3000, which gives 3000 / 32768;
  // the raw sample -4000 would have given more.
  EXPECT_NEAR(result.peak, 3000.0f / 32768.0f, 1e-6);
  auto out = samples_of(converter.pending());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], expected_wire((1000 + 3000) / 2.0 / 32768.0));
  EXPECT_EQ(out[1], expected_wire((-2000 - 4000) / 2.0 / 32768.0));
  EXPECT_EQ(out[2], 0);
}

// Comparisons with NaN are false, so a careless maximum could stick at NaN or lose the values
// around it. The rows put NaN on either side of the real peak; with nothing to measure, the peak
// is 0.
TEST(ConverterTest, PeakPassesOverNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> block;
    float peak;
  };
  const Case cases[] = {
      {"NaN first", {nan, -0.5f, 0.25f}, 0.5f},
      {"NaN last", {0.25f, -0.5f, nan}, 0.5f},
      {"only NaN", {nan, nan}, 0.0f},
      {"negative peak", {0.1f, -0.75f}, 0.75f},
      {"empty block", {}, 0.0f},
  };
  for (const Case& c : cases) {
    CaptureConverter converter(1, 16000);
    ConvertedBlock result = converter.convert(block_of(c.block));
    EXPECT_FALSE(std::isnan(result.peak)) << c.what;
    EXPECT_EQ(result.peak, c.peak) << c.what;
    for (std::int16_t s : samples_of(converter.pending())) EXPECT_LE(std::abs(s), 32767) << c.what;
  }
  // A NaN input sample is written as silence, and so is the interpolation it spoils.
  CaptureConverter converter(1, 24000);
  std::vector<float> in{0.5f, nan, 0.5f, 0.5f};
  converter.convert(block_of(in));
  auto out = samples_of(converter.pending());
  ASSERT_EQ(out.size(), 3u);  // positions 0, 1.5, 3
  EXPECT_EQ(out[0], 16383);
  // Position 1.5 lies between the NaN at index 1 and the 0.5 at index 2, so the interpolated value
  // is NaN and is written as 0. Position 3 reads a clean sample again.
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 16383);
}

// Equality is byte for byte, so the fractional position and the last input sample must survive
// from one call to the next. Blocks of one frame make interpolation cross a boundary, and 1,000 is
// not a whole number of output steps.
TEST(ConverterTest, BlockBoundariesDoNotChangeTheResult) {
  std::vector<float> signal;
  for (int i = 0; i < 44100; ++i) signal.push_back(static_cast<float>(0.7 * std::sin(i * 0.05)));
  auto convert_in_blocks = [&](std::size_t block) {
    CaptureConverter converter(1, 44100);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < signal.size(); i += block) {
      // The last block may be short: with blocks of 1,000, 100 samples remain at the end.
      std::size_t n = std::min(block, signal.size() - i);
      converter.convert(std::span<const float>(signal.data() + i, n));
      auto part = converter.take_pending();
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  };
  auto whole = convert_in_blocks(signal.size());
  EXPECT_EQ(convert_in_blocks(1), whole);
  EXPECT_EQ(convert_in_blocks(441), whole);
  EXPECT_EQ(convert_in_blocks(1000), whole);
}

TEST(ConverterTest, LevelIsDueAboutFifteenTimesPerSecondAndTheCountRestartsAtZero) {
  CaptureConverter converter(2, 48000);  // interval 3,200 frames
  std::vector<int> due_at;
  for (int block = 1; block <= 30; ++block)
    if (converter.level_due(480)) due_at.push_back(block);
  // 7 × 480 = 3,360 ≥ 3,200; the 160 frames over are not carried.
  EXPECT_EQ(due_at, (std::vector<int>{7, 14, 21, 28}));

  CaptureConverter big_blocks(1, 44100);  // interval 2,940
  // 10,000 frames span three intervals but report one level and leave nothing over. So 2,939 more
  // are one short of 2,940, and a single further frame makes it due.
  EXPECT_TRUE(big_blocks.level_due(10000));
  EXPECT_FALSE(big_blocks.level_due(2939));
  EXPECT_TRUE(big_blocks.level_due(1));
}

TEST(ConverterTest, TakePendingHandsOverTheAudioAndStartsAFreshBuffer) {
  CaptureConverter converter(1, 16000);
  EXPECT_GE(converter.pending().capacity(), kPendingReserveBytes);
  std::vector<std::int16_t> in(100, 1000);
  converter.convert(block_of(in));
  auto taken = converter.take_pending();
  EXPECT_EQ(taken.size(), 200u);
  EXPECT_TRUE(converter.pending().empty());
  // The buffer that was handed over took its storage along, so the new one must be reserved again
  // to start with the same room.
  EXPECT_GE(converter.pending().capacity(), kPendingReserveBytes);
}

}  // namespace
}  // namespace talvira

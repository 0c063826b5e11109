#pragma once
// Turns device blocks into the wire format: downmix to mono, linear-interpolation
// resampling to 16,000 Hz, signed 16-bit little-endian, and the block's peak level.
// One converter belongs to the data callback of one input stream; it is not shared.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/audio_device.h"

namespace talvira {

inline constexpr std::uint32_t kWireSampleRate = 16000;
// Room reserved for the converted audio of one block (0.2 s).
inline constexpr std::size_t kPendingReserveBytes = 6400;

// Linear interpolation from the device rate to 16,000 Hz, without a low-pass filter.
class Resampler {
 public:
  explicit Resampler(double input_rate) : input_rate_(input_rate), step_(input_rate / kWireSampleRate) {}

  // Feeds one mono sample; appends every output sample it completes to `out`, two bytes
  // each, low byte first.
  void push(float x, std::vector<std::uint8_t>& out);

 private:
  double input_rate_;
  double step_;
  double next_position_ = 0;  // in input samples
  float previous_ = 0;
  std::uint64_t index_ = 0;  // mono input samples seen so far
};

// Full-scale float to the wire's 16-bit value: limited to -1..1, scaled by 32,767, cut
// toward zero; NaN becomes 0.
std::int16_t to_wire_sample(float y);

struct ConvertedBlock {
  std::size_t frames = 0;  // whole frames used; a trailing partial frame is ignored
  float peak = 0;          // largest absolute mono value; NaN values are passed over
};

class CaptureConverter {
 public:
  CaptureConverter(std::uint16_t channels, std::uint32_t sample_rate);

  // Converts one interleaved block and appends the result to `pending()`.
  ConvertedBlock convert(const InputBlock& block);

  // Counts the block's frames toward the next level report; true when one is due (about
  // 15 per second), and then the count starts again from 0.
  bool level_due(std::size_t frames);

  std::vector<std::uint8_t>& pending() { return pending_; }
  // Hands over the converted audio and starts a fresh buffer with room for 6,400 bytes.
  std::vector<std::uint8_t> take_pending();

 private:
  template <class T>
  ConvertedBlock convert_samples(const T* samples, std::size_t count);

  std::uint16_t channels_;
  Resampler resampler_;
  std::vector<std::uint8_t> pending_;
  std::size_t level_frames_ = 0;
  std::size_t level_interval_;
};

}  // namespace talvira

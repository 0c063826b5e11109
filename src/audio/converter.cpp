/*
 * Averages each frame to one mono value and passes it straight through the resampler into the
 * pending bytes, which the caller collects separately. The resampler's position and last sample
 * carry over between calls, so blocks must arrive in stream order to join without a seam. Level
 * timing is counted apart from conversion, from the frame count the caller hands back.
 */
#include "audio/converter.h"

#include <algorithm>
#include <cmath>

namespace talvira {

std::int16_t to_wire_sample(float y) {
  // Clamping lets NaN through, and converting NaN to an integer is undefined, so it is caught
  // first.
  if (std::isnan(y)) return 0;
  y = std::clamp(y, -1.0f, 1.0f);
  float scaled = std::clamp(y * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

void Resampler::push(float x, std::vector<std::uint8_t>& out) {
  const double position = static_cast<double>(index_);
  // One input may complete no output or several: at 48,000 Hz the step is 3, so inputs 0, 3 and 6
  // each yield one; at 8,000 Hz it is 0.5, so input 1 yields two.
  while (next_position_ <= position) {
    float y;
    if (index_ == 0) {
      y = x;
    } else {
      // At 44,100 Hz the second output lies at 2.75625; input 3 completes it with t = 0.75625
      // between inputs 2 and 3.
      double t = std::clamp(next_position_ - (position - 1.0), 0.0, 1.0);
      y = previous_ + static_cast<float>(t) * (x - previous_);
    }
    auto value = static_cast<std::uint16_t>(to_wire_sample(y));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    next_position_ += step_;
  }
  previous_ = x;
  ++index_;
}

CaptureConverter::CaptureConverter(std::uint16_t channels, std::uint32_t sample_rate)
    : channels_(std::max<std::uint16_t>(channels, 1)),
      resampler_(static_cast<double>(sample_rate)),
      level_interval_(sample_rate / 15) {
  pending_.reserve(kPendingReserveBytes);
}

namespace {

inline float to_float(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
// Unsigned silence sits at 32768, which maps to 0.
inline float to_float(std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }
inline float to_float(float v) { return v; }

}  // namespace

template <class T>
ConvertedBlock CaptureConverter::convert_samples(const T* samples, std::size_t count) {
  ConvertedBlock out;
  out.frames = count / channels_;
  const float divisor = static_cast<float>(channels_);
  for (std::size_t f = 0; f < out.frames; ++f) {
    const T* frame = samples + f * channels_;
    float sum = 0;
    for (std::uint16_t c = 0; c < channels_; ++c) sum += to_float(frame[c]);
    float mono = sum / divisor;
    resampler_.push(mono, pending_);
    // fmax passes over a NaN on either side, so a NaN never stays the peak.
    out.peak = std::fmax(out.peak, std::fabs(mono));
  }
  return out;
}

ConvertedBlock CaptureConverter::convert(const InputBlock& block) {
  return std::visit([this](auto span) { return convert_samples(span.data(), span.size()); }, block);
}

bool CaptureConverter::level_due(std::size_t frames) {
  level_frames_ += frames;
  if (level_frames_ < level_interval_) return false;
  // Frames beyond the interval are dropped: at 48,000 Hz it is 3,200, so 1,024-frame blocks report
  // on every fourth.
  level_frames_ = 0;
  return true;
}

std::vector<std::uint8_t> CaptureConverter::take_pending() {
  std::vector<std::uint8_t> fresh;
  fresh.reserve(kPendingReserveBytes);
  std::swap(fresh, pending_);
  return fresh;
}

}  // namespace talvira

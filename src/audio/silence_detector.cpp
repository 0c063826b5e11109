#include "audio/silence_detector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talvira {
namespace {

constexpr double kSampleRate = 16000;
constexpr std::uint32_t kFrameSamples = 160;  // 10 ms

// Below 200 Hz lie mains hum (50/60 Hz and its first harmonics) and the rumble of fans and
// traffic; the harmonics and formants that carry speech lie above it.
constexpr double kHighPassHz = 200;

// Quieter than this a frame is digital silence (a muted input or a device's first zeros)
// and tells nothing about the room's noise.
constexpr double kDigitalSilenceDb = -85;
// A frame is loud when it stands this far above the noise floor, however quiet it is
// itself. Steady noise stays within a dB or two of its quietest moment, and a run of loud
// frames is needed besides, so noise alone never gets there; speech barely louder than the
// room, or from a speaker far from a microphone turned down, does. Setting the bar higher
// would be surer that what passes is speech, but a recording in which nothing passes is
// dropped unsent, so the bar is where noise alone cannot reach it: a recording in doubt is
// sent, and the service says whether it held words.
constexpr double kSpeechMarginDb = 4;

// The floor is the quietest moment of the last 1.5 s: speech dips toward the room's noise
// between words often enough that it barely lifts it, while a fan that starts running is
// learnt within 1.5 s. A quieter frame lowers it at once.
constexpr std::uint32_t kStretchFrames = 15;
constexpr double kNoLevelDb = 1000;  // a stretch with nothing in it yet

// Speech is at least 80 ms of loud frames, with quiet gaps of up to 20 ms inside the run;
// a tap or click is over within a few frames.
constexpr std::uint32_t kSpeechRunFrames = 8;
constexpr std::uint32_t kBridgedGapFrames = 2;

constexpr std::chrono::milliseconds kShortestPause{1000};
constexpr std::chrono::milliseconds kLongestPause{10000};
constexpr std::chrono::milliseconds kShortestGrace{3000};

std::uint64_t samples_in(std::chrono::milliseconds duration) {
  return static_cast<std::uint64_t>(duration.count()) * 16;
}

}  // namespace

SilenceStop::SilenceStop(std::chrono::milliseconds pause) {
  stretch_floor_db_.fill(kNoLevelDb);
  pause = std::clamp(pause, kShortestPause, kLongestPause);
  pause_samples_ = samples_in(pause);
  // Someone who starts a recording and first takes a breath is not cut off after 1 s.
  grace_samples_ = samples_in(std::max(pause, kShortestGrace));

  // Second-order Butterworth high-pass (the audio EQ cookbook's form).
  const double w0 = 2 * std::numbers::pi * kHighPassHz / kSampleRate;
  const double q = std::numbers::sqrt2 / 2;
  const double alpha = std::sin(w0) / (2 * q);
  const double cosw = std::cos(w0);
  const double a0 = 1 + alpha;
  b0_ = (1 + cosw) / 2 / a0;
  b1_ = -(1 + cosw) / a0;
  b2_ = b0_;
  a1_ = -2 * cosw / a0;
  a2_ = (1 - alpha) / a0;
}

SilenceStop::Verdict SilenceStop::feed(std::span<const std::int16_t> samples) {
  for (std::int16_t sample : samples) {
    if (verdict_ != Verdict::Listening) break;
    const double x = sample;
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    frame_energy_ += y * y;
    if (++frame_fill_ == kFrameSamples) end_frame();
  }
  return verdict_;
}

void SilenceStop::end_frame() {
  const double mean_square = frame_energy_ / kFrameSamples;
  frame_energy_ = 0;
  frame_fill_ = 0;
  position_ += kFrameSamples;

  const double level_db = 10 * std::log10(mean_square / (32768.0 * 32768.0) + 1e-12);

  bool loud = false;
  if (level_db > kDigitalSilenceDb) {
    double& current = stretch_floor_db_[stretch_];
    current = std::min(current, level_db);
    const double floor_db = *std::ranges::min_element(stretch_floor_db_);
    loud = level_db > floor_db + kSpeechMarginDb;
    if (++stretch_frames_ == kStretchFrames) {
      stretch_frames_ = 0;
      stretch_ = (stretch_ + 1) % stretch_floor_db_.size();
      stretch_floor_db_[stretch_] = kNoLevelDb;
    }
  }

  if (loud) {
    gap_frames_ = 0;
    if (++run_frames_ >= kSpeechRunFrames) {
      heard_speech_ = true;
      last_speech_end_ = position_;
    }
  } else if (run_frames_ > 0 && ++gap_frames_ > kBridgedGapFrames) {
    run_frames_ = 0;
    gap_frames_ = 0;
  }

  if (heard_speech_) {
    if (position_ - last_speech_end_ >= pause_samples_) verdict_ = Verdict::Stop;
  } else if (position_ >= grace_samples_) {
    verdict_ = Verdict::NoSpeech;
  }
}

}  // namespace talvira

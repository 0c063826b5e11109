#pragma once
// Decides when a recording should end by itself: after speech, once the user has been quiet
// for the chosen pause; or, when nothing was said at all, a few seconds after the start.
//
// It listens to the captured audio (16,000 Hz, mono, signed 16-bit) in blocks of any size,
// holds no buffers and allocates nothing. Speech is told apart by energy: every 10 ms frame
// is high-passed at 200 Hz (mains hum and most fan rumble fall away), its level is compared
// with a noise floor that drops at once to a quieter room and climbs to steady noise such
// as a fan within 1.5 s, and only a run of loud frames long enough for a syllable counts as
// speech, so a click or a key tap neither starts a recording's speech nor keeps it going.
//
// Ending with NoSpeech drops the recording unsent, so that verdict comes only when the
// level never rose off its floor for as long as a syllable: a quiet speaker, or speech
// barely louder than the room, counts as speech, and the service decides whether it held
// words. Ending too late by a breath costs the user nothing; ending on speech would.
//
// One detector belongs to one recording, on the thread that reads the captured audio.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvira {

class SilenceStop {
 public:
  enum class Verdict {
    Listening,  // keep recording
    Stop,       // what may be speech was heard and then the pause went by without any
    NoSpeech,   // the level stayed on its floor from the start for max(pause, 3 s)
  };

  // `pause` is limited to 1 to 10 seconds.
  explicit SilenceStop(std::chrono::milliseconds pause);

  // Takes the next samples. Once the verdict is Stop or NoSpeech it stays so and further
  // samples are ignored.
  Verdict feed(std::span<const std::int16_t> samples);

  bool heard_speech() const { return heard_speech_; }
  Verdict verdict() const { return verdict_; }

 private:
  void end_frame();

  // High-pass biquad (direct form I), coefficients normalised by a0.
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;

  double frame_energy_ = 0;  // sum of squared filtered samples in the current frame
  std::uint32_t frame_fill_ = 0;
  std::uint64_t position_ = 0;  // samples in whole frames taken so far

  // The noise floor is the quietest frame level (dB full scale) of the last 1.5 s, kept as
  // the minimum of each 150 ms stretch; frames of digital silence are left out.
  static constexpr std::size_t kFloorStretches = 10;
  std::array<double, kFloorStretches> stretch_floor_db_;
  std::size_t stretch_ = 0;           // the stretch being filled
  std::uint32_t stretch_frames_ = 0;  // frames in it so far

  std::uint32_t run_frames_ = 0;  // loud frames in the current run
  std::uint32_t gap_frames_ = 0;  // quiet frames since the run's last loud frame
  std::uint64_t last_speech_end_ = 0;

  std::uint64_t pause_samples_;
  std::uint64_t grace_samples_;
  bool heard_speech_ = false;
  Verdict verdict_ = Verdict::Listening;
};

}  // namespace talvira

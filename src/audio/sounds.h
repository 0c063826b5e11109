#pragma once
// The start and stop chimes: two 75 ms notes (660 Hz then 880 Hz to start, reversed to
// stop) synthesized on the default output. One sound thread, started by the first request
// and kept until the process ends, plays the requests in order, each on a freshly opened
// output kept open 165 ms and then until the device has played what it holds. Every
// failure skips that sound silently.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "audio/audio_device.h"
#include "core/running_threads.h"

namespace talvira {

// The chime's value at `t` seconds since it began (0 from 150 ms on).
float chime_value(bool start, double t);

// Owned by the output callback of one playback.
struct ToneState {
  std::uint16_t channels = 1;
  std::uint64_t frames_written = 0;
  float sample_rate = 48000;
  bool start = true;
};

// Writes the chime into one interleaved block, the same value on every channel.
void fill_chime(ToneState& state, const OutputBlock& block);

// How long each playback keeps its output open.
inline constexpr int kSoundStreamOpenMs = 165;

// A sound thread over one host. Its thread starts with the first request; the destructor
// lets queued requests finish and joins it.
class SoundPlayer {
 public:
  // Without a host, each request plays on the process-wide host of that moment.
  explicit SoundPlayer(std::shared_ptr<AudioHost> host = nullptr);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

  // Queues a request and returns at once.
  void play(bool start);

 private:
  void run();
  void play_one(bool start);

  std::shared_ptr<AudioHost> host_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Each request holds the process's quit back until it has played.
  std::deque<std::pair<bool, std::shared_ptr<RunningThread>>> requests_;
  bool closing_ = false;
  std::thread thread_;
};

// The process-wide player (true: start sound, false: stop sound). Never fails, never waits.
void play_sound(bool start);

}  // namespace talvira

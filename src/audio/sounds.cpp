/*
 * Computes the chime as a function of time and plays it through a short-lived output stream on a
 * worker thread. A request passes from play() through the queue to run() and on to play_one(),
 * whose stream callback has fill_chime() turn frame counts into seconds and chime_value() into
 * samples. The queue and closing_ are touched only under mutex_.
 */
#include "audio/sounds.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace talvira {

namespace {

constexpr double kNoteSeconds = 0.075;
constexpr double kChimeSeconds = 0.150;
constexpr double kAmplitude = 0.12;

std::int16_t to_s16(float value) {
  // Full scale 1.0 would become 32768, one past the largest 16-bit value, so the clamp must come
  // before the cast; the chime's peak of 0.12 gives 3932.
  float scaled = std::clamp(value * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

}  // namespace

float chime_value(bool start, double t) {
  if (t < 0 || t >= kChimeSeconds) return 0;
  const bool first = t < kNoteSeconds;
  const double frequency = (first == start) ? 660.0 : 880.0;
  // Both fades count from the current note's own start, so the gain is 0 at t = 0.075, where the
  // frequency jumps, and no click is heard.
  const double m = std::fmod(t, kNoteSeconds);
  const double fade_in = std::min(m / 0.008, 1.0);
  const double fade_out = std::min(std::max((kNoteSeconds - m) / 0.025, 0.0), 1.0);
  return static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * frequency * t) * fade_in * fade_out);
}

void fill_chime(ToneState& state, const OutputBlock& block) {
  std::visit(
      [&state](auto span) {
        using T = typename decltype(span)::element_type;
        // A channel count of 0 would keep the loop from advancing and divide by zero in the
        // remainder below.
        const std::size_t channels = std::max<std::uint16_t>(state.channels, 1);
        for (std::size_t i = 0; i + channels <= span.size(); i += channels) {
          // Time comes from the running frame count, so the wave continues across blocks: at
          // 48,000 Hz frame 3600 is 0.075 s, the second note's start.
          float value = chime_value(state.start, static_cast<double>(state.frames_written) / state.sample_rate);
          T sample;
          if constexpr (std::is_same_v<T, float>) {
            sample = value;
          } else if constexpr (std::is_same_v<T, std::int16_t>) {
            sample = to_s16(value);
          } else {
            // Flipping the top bit moves signed samples to unsigned: 0 becomes 0x8000, the silent
            // midpoint, and -32768 becomes 0.
            sample = static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_s16(value)) ^ 0x8000u);
          }
          std::fill_n(span.begin() + i, channels, sample);
          ++state.frames_written;
        }
        // A partial frame at the end of a block (never from a sane device) stays silent.
        for (std::size_t i = span.size() - span.size() % channels; i < span.size(); ++i) {
          if constexpr (std::is_same_v<T, std::uint16_t>) {
            span[i] = 0x8000;
          } else {
            span[i] = 0;
          }
        }
      },
      block);
}

SoundPlayer::SoundPlayer(std::shared_ptr<AudioHost> host) : host_(std::move(host)) {}

SoundPlayer::~SoundPlayer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so run() cannot miss it between testing its condition and going to
    // sleep.
    closing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SoundPlayer::play(bool start) {
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(start, running_thread());
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void SoundPlayer::run() {
  for (;;) {
    std::pair<bool, std::shared_ptr<RunningThread>> request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !requests_.empty(); });
      // An empty queue here means closing_ is set; requests still queued at shutdown are played
      // first.
      if (requests_.empty()) return;
      request = std::move(requests_.front());
      requests_.pop_front();
    }
    // The lock is released by now, so play() can queue more while this chime sounds.
    play_one(request.first);
  }
}

void SoundPlayer::play_one(bool start) {
  auto host = host_ ? host_ : audio_host();
  if (!host) return;
  auto device = host->default_output_device();
  if (!device) return;
  auto config = device->default_output_config();
  if (!config) return;
  if (config->format != SampleFormat::F32 && config->format != SampleFormat::S16 && config->format != SampleFormat::U16)
    return;
  auto tone =
      std::make_shared<ToneState>(ToneState{config->channels, 0, static_cast<float>(config->sample_rate), start});
  auto stream = device->build_output_stream(
      *config, [tone](OutputBlock block) { fill_chime(*tone, block); }, [](const std::string&) {});
  if (!stream) return;
  if (!(*stream)->start()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(kSoundStreamOpenMs));
  // The device may have begun late: what it still holds of the chime plays out before the
  // output closes, so a chime is never cut short by the next one.
  (*stream)->finish();
}

void play_sound(bool start) {
  // Lives until the process ends; never destroyed, so exit does not wait for a chime.
  static SoundPlayer* player = new SoundPlayer();
  player->play(start);
}

}  // namespace talvira

#pragma once
// A scripted sound system for tests: devices with any configuration that play a known
// signal (in real time or as fast as possible), fail at any step on request, and record
// what output streams were given to play. Install it process-wide with
// `ScopedAudioHost scoped(host);` or hand it to start_capture through `CaptureDevices`.
//
// Threads: every started stream runs its callbacks on a thread of its own, like the ALSA
// adapter; destroying the stream joins it. Configure a device before streams are built
// from it; the counters and the recorded output may be read at any time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"

namespace talvira::testing {

// What an input device delivers.
struct FakeInput {
  StreamConfig config{1, 16000, SampleFormat::S16};
  std::size_t block_frames = 160;
  // One block per block duration when true; otherwise blocks follow each other at once.
  bool real_time = true;
  // The value of `channel` in frame `frame`, full scale 1.0. Silence when empty.
  std::function<float(std::uint64_t frame, std::uint16_t channel)> signal;
  // After this many frames the device delivers nothing more (it stays open).
  std::optional<std::uint64_t> total_frames;
  // start() returns only once all of total_frames has been delivered: the whole recording
  // reaches the callback before the caller learns that the stream started.
  bool delivered_before_start_returns = false;
  // After this many frames the stream fails while running (the error callback, once).
  std::optional<std::uint64_t> fail_after_frames;
};

struct FakeOutput {
  StreamConfig config{2, 48000, SampleFormat::F32};
  std::size_t block_frames = 480;
  bool real_time = true;
};

// A sine of `hz` at `amplitude` on every channel, at the device's rate.
inline std::function<float(std::uint64_t, std::uint16_t)> sine_signal(double hz, double amplitude, std::uint32_t rate) {
  return [=](std::uint64_t frame, std::uint16_t) {
    return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(frame) / rate));
  };
}

class FakeAudioDevice final : public AudioDevice, public std::enable_shared_from_this<FakeAudioDevice> {
 public:
  explicit FakeAudioDevice(std::optional<std::string> name) : name_(std::move(name)) {}

  // --- script -------------------------------------------------------------------
  bool input = true;
  bool output = true;
  FakeInput in;
  FakeOutput out;
  std::optional<std::string> input_config_error;
  std::optional<std::string> output_config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // Runs inside build_input_stream before it answers (to stall it, or raise a stop).
  std::function<void()> on_build_input;

  // --- what happened ------------------------------------------------------------
  std::atomic<int> input_streams_built{0};
  std::atomic<int> input_streams_started{0};
  std::atomic<int> input_streams_running{0};
  std::atomic<int> output_streams_started{0};
  std::atomic<std::uint64_t> input_frames_delivered{0};

  // Every output playback: the first channel of each frame written, as full-scale floats.
  std::vector<std::vector<float>> playbacks() const {
    std::lock_guard lock(mutex_);
    return playbacks_;
  }

  // --- AudioDevice ----------------------------------------------------------------
  std::optional<std::string> name() const override { return name_; }
  bool supports_input() const override { return input; }
  bool supports_output() const override { return output; }

  Result<StreamConfig> default_input_config() override {
    if (input_config_error) return fail(*input_config_error);
    return in.config;
  }
  Result<StreamConfig> default_output_config() override {
    if (output_config_error) return fail(*output_config_error);
    return out.config;
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback on_data,
                                                          StreamErrorCallback on_error) override {
    if (on_build_input) on_build_input();
    if (build_error) return fail(*build_error);
    if (!deliverable(config.format)) return fail("unsupported sample format");
    ++input_streams_built;
    auto self = shared_from_this();
    FakeInput script = in;
    script.config = config;
    return std::unique_ptr<AudioStream>(new Stream(
        [self, script, on_data = std::move(on_data), on_error = std::move(on_error)](const std::atomic<bool>& stop) {
          self->run_input(script, on_data, on_error, stop);
        },
        start_error, [self] { ++self->input_streams_started; },
        [self, script] {
          if (!script.delivered_before_start_returns || !script.total_frames) return;
          while (self->input_frames_delivered < *script.total_frames)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
  }

  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback on_data,
                                                           StreamErrorCallback) override {
    if (build_error) return fail(*build_error);
    if (!deliverable(config.format)) return fail("unsupported sample format");
    auto self = shared_from_this();
    FakeOutput script = out;
    script.config = config;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = playbacks_.size();
      playbacks_.emplace_back();
    }
    return std::unique_ptr<AudioStream>(new Stream(
        [self, script, index, on_data = std::move(on_data)](const std::atomic<bool>& stop) {
          self->run_output(script, index, on_data, stop);
        },
        start_error, [self] { ++self->output_streams_started; }));
  }

 private:
  static bool deliverable(SampleFormat f) {
    return f == SampleFormat::S16 || f == SampleFormat::U16 || f == SampleFormat::F32;
  }

  class Stream final : public AudioStream {
   public:
    Stream(std::function<void(const std::atomic<bool>&)> body, std::optional<std::string> start_error,
           std::function<void()> on_start, std::function<void()> after_start = {})
        : body_(std::move(body)),
          start_error_(std::move(start_error)),
          on_start_(std::move(on_start)),
          after_start_(std::move(after_start)) {}
    ~Stream() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    Status start() override {
      if (start_error_) return fail(*start_error_);
      if (thread_.joinable()) return {};
      on_start_();
      thread_ = std::thread([this] { body_(stop_); });
      if (after_start_) after_start_();
      return {};
    }

   private:
    std::function<void(const std::atomic<bool>&)> body_;
    std::optional<std::string> start_error_;
    std::function<void()> on_start_;
    std::function<void()> after_start_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  template <class T>
  static T from_float(float v) {
    if constexpr (std::is_same_v<T, float>) {
      return v;
    } else {
      auto s = static_cast<std::int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
      if constexpr (std::is_same_v<T, std::int16_t>) return s;
      else return static_cast<std::uint16_t>(static_cast<std::uint16_t>(s) ^ 0x8000u);
    }
  }
  template <class T>
  static float to_float(T v) {
    if constexpr (std::is_same_v<T, float>) return v;
    else if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<float>(v) / 32768.0f;
    else return (static_cast<float>(v) - 32768.0f) / 32768.0f;
  }

  static void pace(std::chrono::steady_clock::time_point began, std::uint64_t frames, std::uint32_t rate,
                   const std::atomic<bool>& stop) {
    auto due = began + std::chrono::microseconds(frames * 1'000'000 / std::max<std::uint32_t>(rate, 1));
    while (!stop && std::chrono::steady_clock::now() < due) {
      std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    }
  }

  template <class T>
  void input_loop(const FakeInput& script, const InputCallback& on_data, const StreamErrorCallback& on_error,
                  const std::atomic<bool>& stop) {
    const std::uint16_t channels = script.config.channels;
    std::vector<T> block(script.block_frames * channels);
    std::uint64_t frame = 0;
    const auto began = std::chrono::steady_clock::now();
    while (!stop) {
      if (script.fail_after_frames && frame >= *script.fail_after_frames) {
        on_error("device unplugged");
        break;
      }
      if (script.total_frames && frame >= *script.total_frames) break;
      std::size_t frames = script.block_frames;
      if (script.total_frames) frames = std::min<std::uint64_t>(frames, *script.total_frames - frame);
      if (script.fail_after_frames) frames = std::min<std::uint64_t>(frames, *script.fail_after_frames - frame);
      for (std::size_t f = 0; f < frames; ++f)
        for (std::uint16_t c = 0; c < channels; ++c)
          block[f * channels + c] = from_float<T>(script.signal ? script.signal(frame + f, c) : 0.0f);
      if (script.real_time) pace(began, frame + frames, script.config.sample_rate, stop);
      if (stop) break;
      on_data(std::span<const T>(block.data(), frames * channels));
      frame += frames;
      input_frames_delivered += frames;
    }
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void run_input(const FakeInput& script, const InputCallback& on_data, const StreamErrorCallback& on_error,
                 const std::atomic<bool>& stop) {
    ++input_streams_running;
    switch (script.config.format) {
      case SampleFormat::S16:
        input_loop<std::int16_t>(script, on_data, on_error, stop);
        break;
      case SampleFormat::U16:
        input_loop<std::uint16_t>(script, on_data, on_error, stop);
        break;
      default:
        input_loop<float>(script, on_data, on_error, stop);
        break;
    }
    --input_streams_running;
  }

  template <class T>
  void output_loop(const FakeOutput& script, std::size_t index, const OutputCallback& on_data,
                   const std::atomic<bool>& stop) {
    const std::uint16_t channels = script.config.channels;
    std::vector<T> block(script.block_frames * channels);
    std::uint64_t frame = 0;
    const auto began = std::chrono::steady_clock::now();
    while (!stop) {
      on_data(std::span<T>(block.data(), block.size()));
      {
        std::lock_guard lock(mutex_);
        auto& played = playbacks_[index];
        for (std::size_t f = 0; f < script.block_frames; ++f) played.push_back(to_float(block[f * channels]));
      }
      frame += script.block_frames;
      if (script.real_time) pace(began, frame, script.config.sample_rate, stop);
      else std::this_thread::yield();
    }
  }

  void run_output(const FakeOutput& script, std::size_t index, const OutputCallback& on_data,
                  const std::atomic<bool>& stop) {
    switch (script.config.format) {
      case SampleFormat::S16:
        output_loop<std::int16_t>(script, index, on_data, stop);
        break;
      case SampleFormat::U16:
        output_loop<std::uint16_t>(script, index, on_data, stop);
        break;
      default:
        output_loop<float>(script, index, on_data, stop);
        break;
    }
  }

  std::optional<std::string> name_;
  mutable std::mutex mutex_;
  std::vector<std::vector<float>> playbacks_;
};

class FakeAudioHost final : public AudioHost {
 public:
  // Adds a device to the list; the first input device added is also the default input,
  // the first output device the default output.
  std::shared_ptr<FakeAudioDevice> add(std::optional<std::string> name) {
    auto device = std::make_shared<FakeAudioDevice>(std::move(name));
    std::lock_guard lock(mutex_);
    list_.push_back(device);
    if (!default_input_) default_input_ = device;
    if (!default_output_) default_output_ = device;
    return device;
  }
  void set_default_input(std::shared_ptr<FakeAudioDevice> d) {
    std::lock_guard lock(mutex_);
    default_input_ = std::move(d);
  }
  void set_default_output(std::shared_ptr<FakeAudioDevice> d) {
    std::lock_guard lock(mutex_);
    default_output_ = std::move(d);
  }

  std::vector<std::shared_ptr<AudioDevice>> devices() override {
    std::lock_guard lock(mutex_);
    return {list_.begin(), list_.end()};
  }
  std::shared_ptr<AudioDevice> default_input_device() override {
    std::lock_guard lock(mutex_);
    return default_input_;
  }
  std::shared_ptr<AudioDevice> default_output_device() override {
    std::lock_guard lock(mutex_);
    return default_output_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeAudioDevice>> list_;
  std::shared_ptr<FakeAudioDevice> default_input_;
  std::shared_ptr<FakeAudioDevice> default_output_;
};

// Installs a host process-wide for one scope and puts the previous one back after.
class ScopedAudioHost {
 public:
  explicit ScopedAudioHost(std::shared_ptr<AudioHost> host) : previous_(install_audio_host(std::move(host))) {}
  ~ScopedAudioHost() { install_audio_host(previous_); }
  ScopedAudioHost(const ScopedAudioHost&) = delete;
  ScopedAudioHost& operator=(const ScopedAudioHost&) = delete;

 private:
  std::shared_ptr<AudioHost> previous_;
};

}  // namespace talvira::testing

#pragma once
// The sound system as the rest of the program sees it: hosts list devices, devices report
// their default configuration and build input or output streams. The real adapter is ALSA
// (alsa_device.cpp); tests put a scripted fake in its place with `install_audio_host`.
//
// Lifetime and threads: hosts and devices are shared and may be used from any thread. A
// stream runs its callbacks on a thread of its own (the adapter's), from `start()` until
// it is destroyed; destroying the stream stops that thread, and once the destructor has
// returned no callback of it runs again. Callbacks must not block and must not destroy
// their own stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace talvira {

// The formats a device may report. Only the first three can be recorded or played here;
// the others exist so that a device offering them can be named and refused.
enum class SampleFormat { S16, U16, F32, S32, Other };

const char* sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::S16;

  bool operator==(const StreamConfig&) const = default;
};

// One block of interleaved samples in the stream's format (frames × channels values).
using InputBlock = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
using OutputBlock = std::variant<std::span<std::int16_t>, std::span<std::uint16_t>, std::span<float>>;

using InputCallback = std::function<void(InputBlock)>;
// Fills the whole block.
using OutputCallback = std::function<void(OutputBlock)>;
// The stream failed while running (device gone, unrecoverable overrun). Called at most
// once; the stream delivers nothing afterwards.
using StreamErrorCallback = std::function<void(const std::string& description)>;

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status start() = 0;
  // Output only: stops asking for samples and returns once the device has played what it
  // was given. Without it, destroying an output drops whatever it has not played yet.
  virtual void finish() {}
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Empty when the device has no readable name.
  virtual std::optional<std::string> name() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;

  virtual Result<StreamConfig> default_input_config() = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback on_data,
                                                                  StreamErrorCallback on_error) = 0;
  virtual Result<StreamConfig> default_output_config() = 0;
  virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback on_data,
                                                                   StreamErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every device the sound system names, in its own order.
  virtual std::vector<std::shared_ptr<AudioDevice>> devices() = 0;
  // Null when there is none.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
};

// The ALSA host (libasound).
std::shared_ptr<AudioHost> make_alsa_host();

// The host the program uses: ALSA unless a test installed another one.
std::shared_ptr<AudioHost> audio_host();
// Replaces the process-wide host (null restores ALSA) and returns the previous one.
std::shared_ptr<AudioHost> install_audio_host(std::shared_ptr<AudioHost> host);

}  // namespace talvira

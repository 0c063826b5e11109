#pragma once
// The microphone test: opens the selected input for a moment and waits for its first
// buffer. Nothing is recorded or sent anywhere.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace talvira {

enum class InputFormat { I16, U16, F32, Other };

struct InputDevice {
  std::string name;
  bool has_input_config = false;
};

// An open input stream; destroying it closes it. Its callback must not outlive it.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual bool start() = 0;
};

// What the test needs from the sound system.
class MicrophoneSystem {
 public:
  virtual ~MicrophoneSystem() = default;
  virtual std::vector<InputDevice> input_devices() = 0;
  virtual std::optional<InputDevice> default_input() = 0;
  // The device's default input sample format; nothing when it has no input configuration.
  virtual std::optional<InputFormat> default_format(const InputDevice& device) = 0;
  // `on_buffer` gets true for a non-empty buffer and false for a stream error, on the
  // stream's own thread. Nothing when the stream cannot be opened.
  virtual std::unique_ptr<InputStream> open_input(const InputDevice& device, InputFormat format,
                                                  std::function<void(bool)> on_buffer) = 0;
};

// The sound system the test uses: the audio module's host unless another was installed (tests).
std::shared_ptr<MicrophoneSystem> microphone_system();
void install_microphone_system(std::shared_ptr<MicrophoneSystem> system);
std::shared_ptr<MicrophoneSystem> make_audio_host_microphones();

// Blocking: runs on a worker for blocking work. `microphone` is the setting: a device name,
// or empty for the system's default input.
Status run_microphone_test(MicrophoneSystem& system, const std::string& microphone,
                           std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace talvira

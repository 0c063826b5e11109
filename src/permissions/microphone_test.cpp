#include "permissions/microphone_test.h"

#include <atomic>
#include <future>
#include <mutex>

namespace talvira {
namespace {

std::mutex system_mutex;

std::shared_ptr<MicrophoneSystem>& installed() {
  static std::shared_ptr<MicrophoneSystem> system;
  return system;
}

// The one-value channel between the stream's callbacks and the waiting test: the first
// value wins, later ones are dropped. Shared with the callbacks so it outlives a late one.
struct FirstValue {
  std::atomic<bool> sent{false};
  std::promise<bool> value;
  void send(bool v) {
    if (!sent.exchange(true)) value.set_value(v);
  }
};

}  // namespace

std::shared_ptr<MicrophoneSystem> microphone_system() {
  std::lock_guard lock(system_mutex);
  if (!installed()) installed() = make_audio_host_microphones();
  return installed();
}

void install_microphone_system(std::shared_ptr<MicrophoneSystem> system) {
  std::lock_guard lock(system_mutex);
  installed() = std::move(system);
}

Status run_microphone_test(MicrophoneSystem& system, const std::string& microphone, std::chrono::milliseconds wait) {
  std::optional<InputDevice> device;
  if (microphone.empty()) {
    device = system.default_input();
  } else {
    // The named device only; a missing one never falls back to the default.
    for (InputDevice& candidate : system.input_devices())
      if (candidate.has_input_config && candidate.name == microphone) {
        device = std::move(candidate);
        break;
      }
  }
  if (!device) return fail("No microphone found. Select an input device in settings.");

  auto format = system.default_format(*device);
  if (!format) return fail("Microphone access is blocked or unavailable. Check system microphone settings.");
  if (*format == InputFormat::Other) return fail("Choose a microphone with a supported audio format.");

  auto channel = std::make_shared<FirstValue>();
  auto first = channel->value.get_future();
  auto stream = system.open_input(*device, *format, [channel](bool buffer) { channel->send(buffer); });
  if (!stream) return fail("Microphone access failed. Check your input device and system microphone permission.");
  if (!stream->start()) channel->send(false);
  const bool heard = first.wait_for(wait) == std::future_status::ready && first.get();
  stream.reset();
  if (!heard) return fail("The microphone did not respond. Check your input device and system microphone permission.");
  return {};
}

}  // namespace talvira

// The microphone test's sound system on the audio module's host: the same devices, names
// and streams that recording uses, so the test opens exactly what a dictation would.
#include <map>
#include <mutex>
#include <variant>

#include "audio/audio_device.h"
#include "permissions/microphone_test.h"

namespace talvira {
namespace {

InputFormat input_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16: return InputFormat::I16;
    case SampleFormat::U16: return InputFormat::U16;
    case SampleFormat::F32: return InputFormat::F32;
    default: return InputFormat::Other;
  }
}

class HostStream final : public InputStream {
 public:
  explicit HostStream(std::unique_ptr<AudioStream> stream) : stream_(std::move(stream)) {}
  bool start() override { return stream_->start().has_value(); }

 private:
  std::unique_ptr<AudioStream> stream_;
};

class HostMicrophones final : public MicrophoneSystem {
 public:
  std::vector<InputDevice> input_devices() override {
    std::lock_guard lock(mutex_);
    std::vector<InputDevice> out;
    for (auto& device : audio_host()->devices()) {
      if (!device) continue;
      auto name = device->name();
      if (!name) continue;
      devices_[*name] = device;
      // Whether a device really offers an input configuration is asked only of the one the
      // setting names: asking opens the device, and some plugins print when opened.
      out.push_back({*name, device->supports_input()});
    }
    return out;
  }

  std::optional<InputDevice> default_input() override {
    auto device = audio_host()->default_input_device();
    if (!device) return std::nullopt;
    std::lock_guard lock(mutex_);
    // A key no device name can take, so the default never answers to a setting.
    const std::string key = "\x01" "default";
    devices_[key] = device;
    return InputDevice{key, true};
  }

  std::optional<InputFormat> default_format(const InputDevice& device) override {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device.name);
    if (it == devices_.end()) return std::nullopt;
    auto config = it->second->default_input_config();
    if (!config) return std::nullopt;
    configs_[device.name] = *config;
    return input_format(config->format);
  }

  std::unique_ptr<InputStream> open_input(const InputDevice& device, InputFormat,
                                          std::function<void(bool)> on_buffer) override {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(device.name);
    auto config = configs_.find(device.name);
    if (it == devices_.end() || config == configs_.end()) return nullptr;
    auto stream = it->second->build_input_stream(
        config->second,
        [on_buffer](InputBlock block) {
          std::visit([&](auto samples) { if (!samples.empty()) on_buffer(true); }, block);
        },
        [on_buffer](const std::string&) { on_buffer(false); });
    if (!stream) return nullptr;
    return std::make_unique<HostStream>(std::move(*stream));
  }

 private:
  // The devices and configurations found by the calls of the test that runs (one at a
  // time), by the name handed out for them.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AudioDevice>> devices_;
  std::map<std::string, StreamConfig> configs_;
};

}  // namespace

std::shared_ptr<MicrophoneSystem> make_audio_host_microphones() { return std::make_shared<HostMicrophones>(); }

}  // namespace talvira

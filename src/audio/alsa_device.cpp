#include "audio/audio_device.h"

#include <mutex>

namespace talvira {

namespace {

class AlsaHost final : public AudioHost {
 public:
  std::vector<std::shared_ptr<AudioDevice>> devices() override { return {}; }
  std::shared_ptr<AudioDevice> default_input_device() override { return nullptr; }
  std::shared_ptr<AudioDevice> default_output_device() override { return nullptr; }
};

std::mutex host_mutex;
std::shared_ptr<AudioHost>& installed_host() {
  static auto* host = new std::shared_ptr<AudioHost>();
  return *host;
}

}  // namespace

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16: return "s16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::F32: return "f32";
    case SampleFormat::S32: return "s32";
    case SampleFormat::Other: break;
  }
  return "other";
}

std::shared_ptr<AudioHost> make_alsa_host() { return std::make_shared<AlsaHost>(); }

std::shared_ptr<AudioHost> audio_host() {
  std::lock_guard lock(host_mutex);
  auto& host = installed_host();
  if (!host) host = make_alsa_host();
  return host;
}

std::shared_ptr<AudioHost> install_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(host_mutex);
  auto previous = std::move(installed_host());
  installed_host() = std::move(host);
  return previous;
}

}  // namespace talvira

// The microphone test's sound system on ALSA (the system's default sound server behind
// the "default" device). Devices are the PCM name hints that offer input.
#include <alsa/asoundlib.h>

#include <atomic>
#include <thread>

#include "permissions/microphone_test.h"

namespace talvira {
namespace {

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

Pcm open_capture(const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  // Non-blocking mode makes a busy device fail here at once instead of waiting for it. The mode
  // stays on the handle, so reads can return -EAGAIN, which read() treats as no data yet.
  if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return nullptr;
  return Pcm(pcm);
}

snd_pcm_format_t alsa_format(InputFormat format) {
  switch (format) {
    case InputFormat::I16: return SND_PCM_FORMAT_S16;
    case InputFormat::U16: return SND_PCM_FORMAT_U16;
    case InputFormat::F32: return SND_PCM_FORMAT_FLOAT;
    // The unknown format makes snd_pcm_set_params fail, so open_input returns null for it.
    case InputFormat::Other: break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

class AlsaInputStream final : public InputStream {
 public:
  AlsaInputStream(Pcm pcm, std::function<void(bool)> on_buffer) : pcm_(std::move(pcm)), on_buffer_(std::move(on_buffer)) {}
  ~AlsaInputStream() override {
    // The reader uses pcm_ and on_buffer_, so it must have ended before the members are destroyed.
    // It checks the flag between waits of at most 50 ms, which bounds the usual delay of the join.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  // Call at most once: assigning over a running thread would end the process. When ALSA refuses to
  // start, no thread exists and on_buffer_ is not called.
  bool start() override {
    if (snd_pcm_start(pcm_.get()) < 0) return false;
    reader_ = std::thread([this] { read(); });
    return true;
  }

 private:
  // Runs on the reader thread, and so does on_buffer_: true for each read that brought frames,
  // false once for an error that ends the loop. The samples themselves are discarded.
  void read() {
    std::vector<char> buffer(64 * 1024);
    const ssize_t frame_bytes = snd_pcm_frames_to_bytes(pcm_.get(), 1);
    // Mono 16-bit frames take 2 bytes, so 65536 / 2 = 32768 frames fit; mono float gives 16384. A
    // size of zero or an error gives 0 and skips the loop.
    const snd_pcm_uframes_t frames = frame_bytes > 0 ? buffer.size() / frame_bytes : 0;
    while (!stop_ && frames) {
      if (snd_pcm_wait(pcm_.get(), 50) < 0) {
        on_buffer_(false);
        return;
      }
      const snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), buffer.data(), frames);
      if (got > 0) {
        on_buffer_(true);
      } else if (got < 0 && got != -EAGAIN && snd_pcm_recover(pcm_.get(), static_cast<int>(got), 1) < 0) {
        on_buffer_(false);
        return;
      }
    }
  }

  Pcm pcm_;
  std::function<void(bool)> on_buffer_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

class AlsaMicrophones final : public MicrophoneSystem {
 public:
  std::vector<InputDevice> input_devices() override {
    std::vector<InputDevice> devices;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return devices;
    for (void** hint = hints; *hint; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* direction = snd_device_name_get_hint(*hint, "IOID");
      // No direction means both.
      if (name && (!direction || std::string_view(direction) == "Input")) devices.push_back({name, true});
      // ALSA hands both strings over to the caller; freeing a null one does nothing.
      free(name);
      free(direction);
    }
    snd_device_name_free_hint(hints);
    return devices;
  }

  std::optional<InputDevice> default_input() override { return InputDevice{"default", true}; }

  std::optional<InputFormat> default_format(const InputDevice& device) override {
    Pcm pcm = open_capture(device.name);
    if (!pcm) return std::nullopt;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    if (snd_pcm_hw_params_any(pcm.get(), params) < 0) return std::nullopt;
    // The first accepted format wins: a device taking both F32 and I16 gives I16. The probing
    // handle closes on return, so open_input opens the device afresh.
    for (InputFormat format : {InputFormat::I16, InputFormat::F32, InputFormat::U16})
      if (snd_pcm_hw_params_test_format(pcm.get(), params, alsa_format(format)) == 0) return format;
    return InputFormat::Other;
  }

  std::unique_ptr<InputStream> open_input(const InputDevice& device, InputFormat format,
                                          std::function<void(bool)> on_buffer) override {
    Pcm pcm = open_capture(device.name);
    if (!pcm) return nullptr;
    // Mono at 16 kHz where the device allows it, else whatever is nearest.
    if (snd_pcm_set_params(pcm.get(), alsa_format(format), SND_PCM_ACCESS_RW_INTERLEAVED, 1, 16000, 1, 100000) < 0)
      return nullptr;
    return std::make_unique<AlsaInputStream>(std::move(pcm), std::move(on_buffer));
  }
};

}  // namespace

std::shared_ptr<MicrophoneSystem> make_alsa_microphone_system() { return std::make_shared<AlsaMicrophones>(); }

}  // namespace talvira

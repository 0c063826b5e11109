// The ALSA adapter. Devices come from the "pcm" name hints; each stream owns its snd_pcm_t
// and a thread that reads or writes it in non-blocking mode, waiting in poll() on the
// device's descriptors and an eventfd that the stream's destructor signals.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "audio/audio_device.h"

namespace talvira {

namespace {

// libasound's configuration tree is global; opening and closing devices and reading the
// name hints go through this lock, the reads and writes of running streams do not.
std::mutex& alsa_config_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// The program writes no log: libasound's own messages to stderr are silenced.
void silent_error_handler(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(silent_error_handler); });
}

std::string alsa_error(int err) { return snd_strerror(err); }

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const {
    std::lock_guard lock(alsa_config_mutex());
    snd_pcm_close(pcm);
  }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsDeleter {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsDeleter>;

struct SwParamsDeleter {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};

Result<PcmHandle> open_pcm(const std::string& name, snd_pcm_stream_t direction) {
  snd_pcm_t* raw = nullptr;
  int err;
  {
    std::lock_guard lock(alsa_config_mutex());
    err = snd_pcm_open(&raw, name.c_str(), direction, SND_PCM_NONBLOCK);
  }
  if (err < 0) return fail(alsa_error(err));
  return PcmHandle(raw);
}

Result<HwParams> any_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&raw); err < 0) return fail(alsa_error(err));
  HwParams params(raw);
  if (int err = snd_pcm_hw_params_any(pcm, raw); err < 0) return fail(alsa_error(err));
  return params;
}

snd_pcm_format_t alsa_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16:
      return SND_PCM_FORMAT_S16;
    case SampleFormat::U16:
      return SND_PCM_FORMAT_U16;
    case SampleFormat::F32:
      return SND_PCM_FORMAT_FLOAT;
    case SampleFormat::S32:
      return SND_PCM_FORMAT_S32;
    case SampleFormat::Other:
      break;
  }
  return SND_PCM_FORMAT_UNKNOWN;
}

// The default configuration of a device, from what it offers:
// - channels: the smallest count it accepts (at least 1); a microphone is recorded as
//   few channels as the device allows, and the downmix does the rest;
// - rate: 48,000 Hz if accepted, else 44,100, else 16,000, else the accepted rate
//   nearest to 48,000;
// - format (native byte order): signed 16-bit if accepted, else 32-bit float, else
//   unsigned 16-bit; a device that offers none of these reports 32-bit integer when it
//   accepts that and "other" otherwise, so that it can be refused by name.
Result<StreamConfig> default_config(const std::string& name, snd_pcm_stream_t direction) {
  auto pcm = open_pcm(name, direction);
  if (!pcm) return fail(pcm.error());
  auto params = any_params(pcm->get());
  if (!params) return fail(params.error());
  snd_pcm_t* p = pcm->get();
  snd_pcm_hw_params_t* hw = params->get();

  StreamConfig config;
  unsigned min_channels = 0;
  if (int err = snd_pcm_hw_params_get_channels_min(hw, &min_channels); err < 0) return fail(alsa_error(err));
  unsigned channels = std::max(min_channels, 1u);
  if (int err = snd_pcm_hw_params_set_channels_near(p, hw, &channels); err < 0) return fail(alsa_error(err));
  config.channels = static_cast<std::uint16_t>(channels);

  bool rate_found = false;
  for (unsigned rate : {48000u, 44100u, 16000u}) {
    if (snd_pcm_hw_params_test_rate(p, hw, rate, 0) == 0) {
      config.sample_rate = rate;
      rate_found = true;
      break;
    }
  }
  if (!rate_found) {
    unsigned rate = 48000;
    int dir = 0;
    if (int err = snd_pcm_hw_params_set_rate_near(p, hw, &rate, &dir); err < 0) return fail(alsa_error(err));
    config.sample_rate = rate;
  } else {
    snd_pcm_hw_params_set_rate(p, hw, config.sample_rate, 0);
  }

  config.format = SampleFormat::Other;
  for (SampleFormat f : {SampleFormat::S16, SampleFormat::F32, SampleFormat::U16, SampleFormat::S32}) {
    if (snd_pcm_hw_params_test_format(p, hw, alsa_format(f)) == 0) {
      config.format = f;
      break;
    }
  }
  return config;
}

// The rest of the parameters are the adapter's own choice: interleaved access, and periods
// small enough that audio reaches the session continuously. A playback buffer holds a whole
// chime (150 ms) with room to spare: the first block fills all of it at once, so a sound
// thread held up on a busy machine cannot tear a chime in two.
struct Timing {
  unsigned period_us;
  unsigned buffer_us;
};
constexpr Timing kInputTiming{20'000, 200'000};
constexpr Timing kOutputTiming{50'000, 200'000};

Status configure(snd_pcm_t* pcm, const StreamConfig& config, Timing timing, snd_pcm_uframes_t& period_frames,
                 snd_pcm_uframes_t& buffer_frames) {
  auto params = any_params(pcm);
  if (!params) return fail(params.error());
  snd_pcm_hw_params_t* hw = params->get();
  if (int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0)
    return fail(alsa_error(err));
  if (int err = snd_pcm_hw_params_set_format(pcm, hw, alsa_format(config.format)); err < 0)
    return fail(alsa_error(err));
  if (int err = snd_pcm_hw_params_set_channels(pcm, hw, config.channels); err < 0) return fail(alsa_error(err));
  if (int err = snd_pcm_hw_params_set_rate(pcm, hw, config.sample_rate, 0); err < 0) return fail(alsa_error(err));
  unsigned buffer_us = timing.buffer_us;
  unsigned period_us = timing.period_us;
  int dir = 0;
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, &dir);
  dir = 0;
  snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir);
  if (int err = snd_pcm_hw_params(pcm, hw); err < 0) return fail(alsa_error(err));
  dir = 0;
  if (int err = snd_pcm_hw_params_get_period_size(hw, &period_frames, &dir); err < 0) return fail(alsa_error(err));
  if (period_frames == 0) period_frames = config.sample_rate / 100;
  if (snd_pcm_hw_params_get_buffer_size(hw, &buffer_frames) < 0 || buffer_frames < period_frames)
    buffer_frames = period_frames;
  return {};
}

// One running stream: the pcm, the thread that moves its samples and the wake-up eventfd.
class AlsaStream final : public AudioStream {
 public:
  AlsaStream(PcmHandle pcm, StreamConfig config, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer_frames,
             InputCallback on_input, OutputCallback on_output, StreamErrorCallback on_error)
      : pcm_(std::move(pcm)),
        config_(config),
        period_(period),
        buffer_frames_(buffer_frames),
        on_input_(std::move(on_input)),
        on_output_(std::move(on_output)),
        on_error_(std::move(on_error)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~AlsaStream() override {
    stop_thread();
    snd_pcm_drop(pcm_.get());
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  void finish() override {
    stop_thread();
    if (!on_output_) return;
    snd_pcm_nonblock(pcm_.get(), 0);
    snd_pcm_drain(pcm_.get());
  }

  Status start() override {
    if (thread_.joinable()) return {};
    if (wake_fd_ < 0) return fail("no eventfd");
    if (on_input_) {
      if (int err = snd_pcm_start(pcm_.get()); err < 0) return fail(alsa_error(err));
      thread_ = std::thread([this] { capture_loop(); });
    } else {
      thread_ = std::thread([this] { playback_loop(); });
    }
    return {};
  }

 private:
  void stop_thread() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }

  // Waits until the device is ready or the stream is being destroyed (false).
  bool wait_ready() {
    int count = snd_pcm_poll_descriptors_count(pcm_.get());
    if (count < 0) count = 0;
    fds_.resize(static_cast<std::size_t>(count) + 1);
    fds_[0] = pollfd{wake_fd_, POLLIN, 0};
    if (count > 0) snd_pcm_poll_descriptors(pcm_.get(), fds_.data() + 1, static_cast<unsigned>(count));
    for (;;) {
      int n = poll(fds_.data(), fds_.size(), 1000);
      if (n < 0 && errno != EINTR) return false;
      if (fds_[0].revents) return false;
      if (n <= 0) return true;  // let the caller look at the device state again
      unsigned short revents = 0;
      if (count > 0)
        snd_pcm_poll_descriptors_revents(pcm_.get(), fds_.data() + 1, static_cast<unsigned>(count), &revents);
      if (revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL)) return true;
      // PulseAudio's plugin wakes the poll without an event when its stream broke; only a
      // read or write finds out (it then reports an xrun that cannot be recovered).
      // A descriptor that stays readable without events must not spin the thread.
      if (++empty_wakes_ % 16 == 0) return true;
      if (empty_wakes_ > 256) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  bool stopping() {
    pollfd fd{wake_fd_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0;
  }

  // An xrun or a suspend is recovered; anything else ends the stream with one report. So
  // does an xrun that comes back at once again and again with no frame moved in between:
  // that is a device that is gone (PulseAudio reports a removed source this way).
  bool recover(long err) {
    if (++failures_in_a_row_ <= kMaxFailuresInARow && snd_pcm_recover(pcm_.get(), static_cast<int>(err), 1) == 0)
      return true;
    if (on_error_) on_error_(alsa_error(static_cast<int>(err)));
    return false;
  }
  static constexpr int kMaxFailuresInARow = 8;
  unsigned empty_wakes_ = 0;
  int failures_in_a_row_ = 0;

  void park() {
    pollfd fd{wake_fd_, POLLIN, 0};
    while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
  }

  template <class T>
  void capture_samples() {
    std::vector<T> buffer(period_ * config_.channels);
    while (!stopping()) {
      snd_pcm_sframes_t got = snd_pcm_readi(pcm_.get(), buffer.data(), period_);
      if (got == -EAGAIN) {
        if (!wait_ready()) return;
        continue;
      }
      if (got < 0) {
        if (!recover(got)) return park();
        continue;
      }
      if (got > 0) failures_in_a_row_ = 0, empty_wakes_ = 0;
      if (got > 0) on_input_(std::span<const T>(buffer.data(), static_cast<std::size_t>(got) * config_.channels));
    }
  }

  void capture_loop() {
    switch (config_.format) {
      case SampleFormat::S16:
        return capture_samples<std::int16_t>();
      case SampleFormat::U16:
        return capture_samples<std::uint16_t>();
      default:
        return capture_samples<float>();
    }
  }

  // The first block is the whole device buffer, handed over at once; the rest go a period
  // at a time as the device frees room.
  template <class T>
  void playback_samples() {
    std::vector<T> buffer(buffer_frames_ * config_.channels);
    std::size_t block = buffer_frames_;  // frames in the current block
    on_output_(std::span<T>(buffer.data(), block * config_.channels));
    std::size_t offset = 0;  // frames of the current block already written
    while (!stopping()) {
      if (offset == block) {
        block = period_;
        on_output_(std::span<T>(buffer.data(), block * config_.channels));
        offset = 0;
      }
      snd_pcm_sframes_t put = snd_pcm_writei(pcm_.get(), buffer.data() + offset * config_.channels, block - offset);
      if (put == -EAGAIN) {
        if (!wait_ready()) return;
        continue;
      }
      if (put < 0) {
        if (!recover(put)) return park();
        continue;
      }
      if (put > 0) failures_in_a_row_ = 0, empty_wakes_ = 0;
      offset += static_cast<std::size_t>(put);
    }
  }

  void playback_loop() {
    switch (config_.format) {
      case SampleFormat::S16:
        return playback_samples<std::int16_t>();
      case SampleFormat::U16:
        return playback_samples<std::uint16_t>();
      default:
        return playback_samples<float>();
    }
  }

  PcmHandle pcm_;
  StreamConfig config_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_frames_;
  InputCallback on_input_;
  OutputCallback on_output_;
  StreamErrorCallback on_error_;
  int wake_fd_;
  std::vector<pollfd> fds_;
  std::thread thread_;
};

bool streamable(SampleFormat f) { return f == SampleFormat::S16 || f == SampleFormat::U16 || f == SampleFormat::F32; }

class AlsaDevice final : public AudioDevice {
 public:
  AlsaDevice(std::optional<std::string> name, bool input, bool output)
      : name_(std::move(name)), input_(input), output_(output) {}

  std::optional<std::string> name() const override { return name_; }
  bool supports_input() const override { return input_; }
  bool supports_output() const override { return output_; }

  Result<StreamConfig> default_input_config() override {
    if (!name_ || !input_) return fail("not an input device");
    return default_config(*name_, SND_PCM_STREAM_CAPTURE);
  }
  Result<StreamConfig> default_output_config() override {
    if (!name_ || !output_) return fail("not an output device");
    return default_config(*name_, SND_PCM_STREAM_PLAYBACK);
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback on_data,
                                                          StreamErrorCallback on_error) override {
    return build(SND_PCM_STREAM_CAPTURE, config, kInputTiming, std::move(on_data), nullptr, std::move(on_error));
  }
  Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback on_data,
                                                           StreamErrorCallback on_error) override {
    return build(SND_PCM_STREAM_PLAYBACK, config, kOutputTiming, nullptr, std::move(on_data), std::move(on_error));
  }

 private:
  Result<std::unique_ptr<AudioStream>> build(snd_pcm_stream_t direction, const StreamConfig& config, Timing timing,
                                             InputCallback on_input, OutputCallback on_output,
                                             StreamErrorCallback on_error) {
    if (!name_) return fail("device without a name");
    if (!streamable(config.format)) return fail("unsupported sample format");
    if (config.channels == 0 || config.sample_rate == 0) return fail("invalid configuration");
    auto pcm = open_pcm(*name_, direction);
    if (!pcm) return fail(pcm.error());
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer_frames = 0;
    if (auto ok = configure(pcm->get(), config, timing, period, buffer_frames); !ok) return fail(ok.error());
    return std::unique_ptr<AudioStream>(new AlsaStream(std::move(*pcm), config, period, buffer_frames,
                                                       std::move(on_input), std::move(on_output), std::move(on_error)));
  }

  std::optional<std::string> name_;
  bool input_;
  bool output_;
};

class AlsaHost final : public AudioHost {
 public:
  AlsaHost() { silence_alsa(); }

  std::vector<std::shared_ptr<AudioDevice>> devices() override {
    std::vector<std::shared_ptr<AudioDevice>> out;
    void** hints = nullptr;
    std::lock_guard lock(alsa_config_mutex());
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
    for (void** hint = hints; *hint; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* ioid = snd_device_name_get_hint(*hint, "IOID");
      // Without IOID a device does both. The hints also name plugins that may not work on
      // this machine (JACK without a server, OSS without a device); they are not opened here
      // to find out, because opening them makes their libraries print to stderr.
      std::optional<std::string> device_name;
      if (name && *name) device_name = name;
      bool input = !ioid || std::string_view(ioid) == "Input";
      bool output = !ioid || std::string_view(ioid) == "Output";
      out.push_back(std::make_shared<AlsaDevice>(std::move(device_name), input, output));
      free(name);
      free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  std::shared_ptr<AudioDevice> default_input_device() override {
    return std::make_shared<AlsaDevice>("default", true, true);
  }
  std::shared_ptr<AudioDevice> default_output_device() override {
    return std::make_shared<AlsaDevice>("default", true, true);
  }
};

std::mutex host_mutex;
std::shared_ptr<AudioHost>& installed_host() {
  static auto* host = new std::shared_ptr<AudioHost>();
  return *host;
}

}  // namespace

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16:
      return "s16";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::S32:
      return "s32";
    case SampleFormat::Other:
      break;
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

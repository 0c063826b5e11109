#pragma once
// Whisper's front end: 16 kHz audio to the log-mel spectrogram the encoder reads, computed as
// the model was trained (a 400-sample Hann window every 160 samples, the power spectrum on
// the mel filters of the model's preprocessor_config.json, log10 clipped to 8 below its
// peak and scaled to about [-1, 1]).
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace local_service::whisper {

struct FrontEndConfig {
  int sample_rate = 16000;
  int n_fft = 400;
  int hop_length = 160;
  int n_mels = 80;
  int chunk_samples = 480000;  // the model's window: 30 s, 3000 frames
  // n_mels rows of n_fft / 2 + 1 weights, row-major: the file's own when it has them, else
  // the Slaney-style filters for 0–8 kHz the model was trained with.
  std::vector<float> mel_filters;
};

// Reads a model folder's preprocessor_config.json; `n_mels` is the model's num_mel_bins and
// must agree with the file. The sentence names what is missing or wrong.
std::expected<FrontEndConfig, std::string> load_front_end_config(const std::filesystem::path& preprocessor_config,
                                                                 int n_mels);

// The Slaney-style mel filter bank (0 Hz to sample_rate / 2, area-normalised).
std::vector<float> slaney_mel_filters(int n_mels, int n_fft, int sample_rate);

// Immutable once made; log_mel may be called from several threads at once.
class FrontEnd {
 public:
  explicit FrontEnd(FrontEndConfig config);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // The log-mel of `samples` (16 kHz, in [-1, 1]), zero-padded or cut to frames * hop_length
  // samples: n_mels rows of `frames` values, row-major. With frames = 3000 this is exactly
  // the reference's features of a 30 s window (the centred STFT's last frame dropped, the
  // clip at 8 below the peak of these frames).
  std::vector<float> log_mel(std::span<const float> samples, int frames) const;

  const FrontEndConfig& config() const { return config_; }

 private:
  struct Plan;
  FrontEndConfig config_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace local_service::whisper

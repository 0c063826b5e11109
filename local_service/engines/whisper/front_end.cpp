#include "local_service/engines/whisper/front_end.h"

#include <fftw3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <numbers>

namespace local_service::whisper {

namespace {

// FFTW's planner and plan destruction share global state and are not thread-safe; executing
// a plan is. Every FrontEnd plans and destroys its plan under this lock.
std::mutex& fftw_planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Frames transformed by one call of the batched plan: enough to amortise the call, small
// enough that a batch's input and output stay in the core's cache.
constexpr int kBatchFrames = 32;

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;

template <typename T>
FftwBuffer<T> fftw_buffer(std::size_t count) {
  return FftwBuffer<T>(static_cast<T*>(fftwf_malloc(sizeof(T) * count)));
}

// The Slaney mel scale: linear below 1 kHz (3 mels per 200 Hz), logarithmic above.
constexpr double kLinearEndHz = 1000.0;
constexpr double kLinearEndMel = 15.0;
constexpr double kMelsPerHz = 3.0 / 200.0;
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
  if (hz < kLinearEndHz) return hz * kMelsPerHz;
  return kLinearEndMel + std::log(hz / kLinearEndHz) / kLogStep;
}

double mel_to_hz(double mel) {
  if (mel < kLinearEndMel) return mel / kMelsPerHz;
  return kLinearEndHz * std::exp(kLogStep * (mel - kLinearEndMel));
}

// An index of the audio padded to `length` samples, mirrored at both ends without repeating
// the edge sample (numpy's "reflect"), as the centred STFT pads it.
std::ptrdiff_t reflect(std::ptrdiff_t index, std::ptrdiff_t length) {
  if (length == 1) return 0;
  const std::ptrdiff_t period = 2 * (length - 1);
  index %= period;
  if (index < 0) index += period;
  return index < length ? index : period - index;
}

std::string file_sentence(const std::filesystem::path& path, std::string_view what) {
  return "The Whisper model's " + path.filename().string() + " " + std::string(what) + " (" + path.string() + ").";
}

}  // namespace

std::vector<float> slaney_mel_filters(int n_mels, int n_fft, int sample_rate) {
  const int bins = n_fft / 2 + 1;
  if (n_mels <= 0 || n_fft <= 0 || sample_rate <= 0) return {};
  const double top_hz = sample_rate / 2.0;
  // n_mels + 2 band edges equally spaced in mels; filter m rises from edge m to edge m + 1
  // and falls to edge m + 2.
  std::vector<double> edges(n_mels + 2);
  const double top_mel = hz_to_mel(top_hz);
  for (int i = 0; i < n_mels + 2; ++i) edges[i] = mel_to_hz(top_mel * i / (n_mels + 1));
  std::vector<float> filters(static_cast<std::size_t>(n_mels) * bins);
  for (int m = 0; m < n_mels; ++m) {
    // Area normalisation: each triangle has the same area whatever its width.
    const double norm = 2.0 / (edges[m + 2] - edges[m]);
    for (int k = 0; k < bins; ++k) {
      const double hz = top_hz * k / (bins - 1);
      const double rising = (hz - edges[m]) / (edges[m + 1] - edges[m]);
      const double falling = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
      filters[static_cast<std::size_t>(m) * bins + k] =
          static_cast<float>(std::max(0.0, std::min(rising, falling)) * norm);
    }
  }
  return filters;
}

std::expected<FrontEndConfig, std::string> load_front_end_config(const std::filesystem::path& preprocessor_config,
                                                                 int n_mels) {
  std::ifstream in(preprocessor_config, std::ios::binary);
  if (!in) return std::unexpected(file_sentence(preprocessor_config, "is missing or unreadable"));
  const nlohmann::json file = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!file.is_object()) return std::unexpected(file_sentence(preprocessor_config, "is not a JSON object"));

  FrontEndConfig config;
  // A whole positive number under `key`, or the default when the file leaves it out.
  std::string bad_key;
  auto read_int = [&](const char* key, int& value) {
    const auto it = file.find(key);
    if (it == file.end()) return;
    if (!it->is_number_integer() || it->get<long long>() <= 0 || it->get<long long>() > (1 << 30)) {
      if (bad_key.empty()) bad_key = key;
      return;
    }
    value = it->get<int>();
  };
  int feature_size = n_mels;
  read_int("sampling_rate", config.sample_rate);
  read_int("n_fft", config.n_fft);
  read_int("hop_length", config.hop_length);
  read_int("feature_size", feature_size);
  int chunk_length = 0;
  read_int("chunk_length", chunk_length);
  if (chunk_length > 0) config.chunk_samples = chunk_length * config.sample_rate;
  read_int("n_samples", config.chunk_samples);
  if (!bad_key.empty()) {
    return std::unexpected(file_sentence(preprocessor_config, "has no positive whole number for \"" + bad_key + "\""));
  }
  if (n_mels <= 0) return std::unexpected("The Whisper model's config.json gives no number of mel bands.");
  if (feature_size != n_mels) {
    return std::unexpected(file_sentence(
        preprocessor_config,
        "gives " + std::to_string(feature_size) + " mel bands but the model reads " + std::to_string(n_mels)));
  }
  if (config.sample_rate != 16000) {
    return std::unexpected(file_sentence(
        preprocessor_config,
        "asks for audio at " + std::to_string(config.sample_rate) + " Hz; the service records at 16000 Hz"));
  }
  if (config.n_fft < 2) return std::unexpected(file_sentence(preprocessor_config, "gives too short a window"));
  config.n_mels = n_mels;

  const int bins = config.n_fft / 2 + 1;
  const auto filters = file.find("mel_filters");
  if (filters == file.end()) {
    config.mel_filters = slaney_mel_filters(n_mels, config.n_fft, config.sample_rate);
    return config;
  }
  // Published files hold n_mels rows of the spectrum's bins; a bins × n_mels table (the
  // other orientation) is taken too.
  const std::string bad_filters =
      "has \"mel_filters\" that are not " + std::to_string(n_mels) + " rows of " + std::to_string(bins) + " numbers";
  if (!filters->is_array() || filters->empty() || !(*filters)[0].is_array()) {
    return std::unexpected(file_sentence(preprocessor_config, bad_filters));
  }
  const std::size_t rows = filters->size();
  const std::size_t columns = (*filters)[0].size();
  const bool by_mel = rows == static_cast<std::size_t>(n_mels) && columns == static_cast<std::size_t>(bins);
  const bool by_bin = rows == static_cast<std::size_t>(bins) && columns == static_cast<std::size_t>(n_mels);
  if (!by_mel && !by_bin) return std::unexpected(file_sentence(preprocessor_config, bad_filters));
  config.mel_filters.assign(static_cast<std::size_t>(n_mels) * bins, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto& row = (*filters)[r];
    if (!row.is_array() || row.size() != columns)
      return std::unexpected(file_sentence(preprocessor_config, bad_filters));
    for (std::size_t c = 0; c < columns; ++c) {
      if (!row[c].is_number() || !std::isfinite(row[c].get<double>())) {
        return std::unexpected(file_sentence(preprocessor_config, bad_filters));
      }
      const std::size_t at = by_mel ? r * bins + c : c * bins + r;
      config.mel_filters[at] = row[c].get<float>();
    }
  }
  return config;
}

// The batched FFT plan, the window and each mel filter's non-zero span. Made once by the
// constructor and only read afterwards.
struct FrontEnd::Plan {
  fftwf_plan fft = nullptr;
  std::vector<float> window;
  // Filter m's weights for bins [first[m], first[m] + weights[m].size()): each triangle
  // covers a few bins, so the projection touches only those.
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};

FrontEnd::FrontEnd(FrontEndConfig config) : config_(std::move(config)), plan_(std::make_unique<Plan>()) {
  if (config_.n_fft < 2 || config_.n_mels <= 0) return;
  const int n_fft = config_.n_fft;
  const int bins = n_fft / 2 + 1;
  if (config_.mel_filters.size() != static_cast<std::size_t>(config_.n_mels) * bins) {
    config_.mel_filters = slaney_mel_filters(config_.n_mels, n_fft, config_.sample_rate);
  }

  // The periodic Hann window.
  plan_->window.resize(n_fft);
  for (int i = 0; i < n_fft; ++i) {
    plan_->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n_fft));
  }

  plan_->first.resize(config_.n_mels);
  plan_->weights.resize(config_.n_mels);
  for (int m = 0; m < config_.n_mels; ++m) {
    const float* row = config_.mel_filters.data() + static_cast<std::size_t>(m) * bins;
    int lo = 0, hi = bins;
    while (lo < hi && row[lo] == 0.0f) ++lo;
    while (hi > lo && row[hi - 1] == 0.0f) --hi;
    plan_->first[m] = lo;
    plan_->weights[m].assign(row + lo, row + hi);
  }

  // FFTW's estimate runs as fast here as a measured plan, without the tenth of a second that
  // measuring costs the first FrontEnd.
  auto in = fftw_buffer<float>(static_cast<std::size_t>(kBatchFrames) * n_fft);
  auto out = fftw_buffer<fftwf_complex>(static_cast<std::size_t>(kBatchFrames) * bins);
  const std::lock_guard lock(fftw_planner_mutex());
  plan_->fft = fftwf_plan_many_dft_r2c(1, &config_.n_fft, kBatchFrames, in.get(), nullptr, 1, n_fft, out.get(), nullptr,
                                       1, bins, FFTW_ESTIMATE);
}

FrontEnd::~FrontEnd() {
  if (!plan_ || !plan_->fft) return;
  const std::lock_guard lock(fftw_planner_mutex());
  fftwf_destroy_plan(plan_->fft);
}

std::vector<float> FrontEnd::log_mel(std::span<const float> samples, int frames) const {
  // A configuration no model has (no bands, no hop, no window) gives no features.
  if (frames <= 0 || config_.n_mels <= 0 || config_.hop_length <= 0 || plan_->fft == nullptr) return {};
  const int n_fft = config_.n_fft;
  const int hop = config_.hop_length;
  const int bins = n_fft / 2 + 1;
  const int half = n_fft / 2;
  const auto length = static_cast<std::ptrdiff_t>(frames) * hop;
  // Audio past the window is cut, and the window past the audio is silence.
  const std::ptrdiff_t audio = std::min<std::ptrdiff_t>(length, static_cast<std::ptrdiff_t>(samples.size()));
  const float* window = plan_->window.data();

  std::vector<float> mel(static_cast<std::size_t>(config_.n_mels) * frames);
  auto in = fftw_buffer<float>(static_cast<std::size_t>(kBatchFrames) * n_fft);
  auto out = fftw_buffer<fftwf_complex>(static_cast<std::size_t>(kBatchFrames) * bins);
  std::vector<float> power(static_cast<std::size_t>(kBatchFrames) * bins);
  float peak = -INFINITY;

  for (int batch = 0; batch < frames; batch += kBatchFrames) {
    const int count = std::min(kBatchFrames, frames - batch);
    for (int f = 0; f < kBatchFrames; ++f) {
      float* frame = in.get() + static_cast<std::size_t>(f) * n_fft;
      if (f >= count) {
        std::fill(frame, frame + n_fft, 0.0f);
        continue;
      }
      const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(batch + f) * hop - half;
      if (start >= 0 && start + n_fft <= audio) {
        const float* source = samples.data() + start;
        for (int i = 0; i < n_fft; ++i) frame[i] = source[i] * window[i];
        continue;
      }
      for (int i = 0; i < n_fft; ++i) {
        const std::ptrdiff_t at = reflect(start + i, length);
        frame[i] = (at < audio ? samples[at] : 0.0f) * window[i];
      }
    }
    fftwf_execute_dft_r2c(plan_->fft, in.get(), out.get());

    for (int f = 0; f < count; ++f) {
      const fftwf_complex* spectrum = out.get() + static_cast<std::size_t>(f) * bins;
      float* frame_power = power.data() + static_cast<std::size_t>(f) * bins;
      for (int k = 0; k < bins; ++k) frame_power[k] = spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1];
    }
    for (int m = 0; m < config_.n_mels; ++m) {
      const float* weights = plan_->weights[m].data();
      const auto width = static_cast<int>(plan_->weights[m].size());
      float* row = mel.data() + static_cast<std::size_t>(m) * frames + batch;
      for (int f = 0; f < count; ++f) {
        const float* frame_power = power.data() + static_cast<std::size_t>(f) * bins + plan_->first[m];
        float sum = 0.0f;
        for (int k = 0; k < width; ++k) sum += weights[k] * frame_power[k];
        const float value = std::log10(std::max(sum, 1e-10f));
        row[f] = value;
        peak = std::max(peak, value);
      }
    }
  }

  // Within 8 (log10 units) of the loudest value, then scaled to about [-1, 1].
  const float floor = peak - 8.0f;
  for (float& value : mel) value = (std::max(value, floor) + 4.0f) / 4.0f;
  return mel;
}

}  // namespace local_service::whisper

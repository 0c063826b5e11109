#pragma once
// Whisper's network, as its model card and config.json describe it: a convolutional stem
// and a Transformer encoder over the log-mel spectrogram, and a Transformer decoder that
// reads the encoder's output through cross-attention and writes the next token. The
// dimensions come from the folder's config.json, so every checkpoint of this architecture
// loads (tiny, base, small, their English-only forms, a folder of the user's own).
//
// A Model is immutable once loaded and is shared by every dictation of the process; the
// state of one decoding (its key/value caches) lives in a DecoderState of its own. Matrix
// products go to BLAS.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "local_service/engines/whisper/safetensors.h"

namespace local_service::whisper {

struct ModelConfig {
  int d_model = 0;
  int encoder_layers = 0;
  int encoder_heads = 0;
  int encoder_ffn = 0;
  int decoder_layers = 0;
  int decoder_heads = 0;
  int decoder_ffn = 0;
  int n_mels = 0;
  int vocab_size = 0;
  int max_source_positions = 0;  // encoder positions: 1500 for the 30 s window
  int max_target_positions = 0;  // decoder positions: 448
};

// Reads config.json; the sentence says what is missing or why the model is of another kind.
std::expected<ModelConfig, std::string> load_model_config(const std::filesystem::path& config_json);

// One audio window's decoding: the encoder's output seen through each decoder layer's
// cross-attention, and the self-attention caches of the tokens decoded so far.
struct DecoderState {
  int length = 0;                                    // tokens in the caches
  int source_positions = 0;                          // encoder positions of this window
  std::vector<std::vector<float>> self_k, self_v;    // per layer: max_target_positions x d_model
  std::vector<std::vector<float>> cross_k, cross_v;  // per layer: source_positions x d_model
};

class Model {
 public:
  // Reads config.json and model.safetensors from `folder`; the sentence names the file and
  // what is wrong with it.
  static std::expected<std::unique_ptr<Model>, std::string> load(const std::filesystem::path& folder);
  ~Model();

  // A weight matrix in the forms the products read (model.cpp).
  struct Weight;

  const ModelConfig& config() const { return config_; }
  // Bytes of weights this model holds (mapped from its file).
  std::size_t weight_bytes() const;

  // The encoder's output for a log-mel of n_mels rows and `frames` columns (even, at most
  // twice max_source_positions): frames / 2 rows of d_model values. Empty when `stop` was
  // raised meanwhile.
  std::vector<float> encode(std::span<const float> mel, int frames, const std::atomic<bool>* stop = nullptr) const;

  // A decoding of one window whose encoder output is `encoded` (positions x d_model).
  DecoderState start(std::span<const float> encoded, int positions) const;

  // Runs `tokens` after the state's own (at most max_target_positions in all) and returns
  // the logits of the last `logit_rows` of them, each row vocab_size values.
  std::vector<float> decode(DecoderState& state, std::span<const int> tokens, int logit_rows) const;

 private:
  struct Layer;
  Model() = default;
  ModelConfig config_;
  std::unique_ptr<SafetensorsFile> file_;
  struct Weights;
  std::unique_ptr<Weights> weights_;
  bool own_products_ = false;  // the AVX-512 products of matmul.h, on weights in panels
};

}  // namespace local_service::whisper

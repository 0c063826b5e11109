#pragma once
// The Whisper engine: a model folder's weights, tokenizer and rules, loaded once per service
// and shared by every dictation, and the dictations' decoding.
//
// A dictation's audio is decoded in the background while it arrives: once more than 28 s
// are waiting, the audio up to the quietest moment of its last 8 s is a finished piece,
// decoded at once with the whole 30 s window and kept; the rest is the open piece, whose
// running guess is decoded a few times a second and shown as the live words. At the end
// only the open piece is left to decode, and the guess's tokens let that pass run as one;
// when the latest guess, finished or still running, holds all of it but quiet at the end,
// that guess is the result.
#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "local_service/engines/engine.h"
#include "local_service/engines/whisper/decoding.h"
#include "local_service/engines/whisper/front_end.h"
#include "local_service/engines/whisper/model.h"
#include "local_service/engines/whisper/tokenizer.h"

namespace local_service::whisper {

// Everything read from one model folder; immutable, shared.
struct LoadedModel {
  std::string name;  // the hub id or folder the user chose, for sentences
  std::unique_ptr<Model> model;
  std::unique_ptr<FrontEnd> front_end;
  Tokenizer tokenizer;
  GenerationRules rules;
};

// Reads a model folder (config.json, generation_config.json, preprocessor_config.json, the
// tokenizer files, model.safetensors); the sentence names the model and what is wrong.
std::expected<std::shared_ptr<const LoadedModel>, std::string> load_model(const std::filesystem::path& folder,
                                                                          const std::string& name);

struct WhisperOptions {
  bool partials = true;  // decode running guesses while the audio arrives
  // Encoder input for the open piece: the audio plus this much silence (the model was
  // trained on 30 s windows; much shorter inputs make it repeat itself); 0 decodes every
  // piece with the whole window.
  double window_padding_seconds = 10.0;
};

class WhisperEngine final : public Engine {
 public:
  WhisperEngine(std::shared_ptr<const LoadedModel> model, WhisperOptions options = {});
  std::unique_ptr<Transcription> begin(const TranscriptionRequest& request) override;
  const LoadedModel& model() const { return *model_; }

 private:
  std::shared_ptr<const LoadedModel> model_;
  WhisperOptions options_;
};

// The words of one window of audio (at most 30 s of 16 kHz samples in [-1, 1]) decoded
// greedily with `frames` mel frames of input (3000: the whole window, as the reference
// does); empty when nothing was said. What the engine does for each piece, without its
// speech gate.
Decoded transcribe_window(const LoadedModel& model, std::span<const float> samples, int frames,
                          const DecodeRequest& request, const std::atomic<bool>* stop = nullptr);

// The previous-text prompt for a vocabulary: its entries after a space, separated by
// commas, as many whole entries as the model takes.
std::vector<int> vocabulary_prompt(const LoadedModel& model, const std::vector<std::string>& vocabulary);

// True when the samples hold something louder than their own floor for long enough to be
// speech; silence, steady noise and lone clicks do not.
bool sounds_like_speech(std::span<const float> samples);

}  // namespace local_service::whisper

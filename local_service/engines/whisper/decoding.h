#pragma once
// Greedy decoding of one 30 s window with Whisper's rules: the previous-text prompt after
// <|startofprev|>, then <|startoftranscript|>, the language (forced, or detected from the
// first step when the dictation's language is "auto"), <|transcribe|> and
// <|notimestamps|>; the suppressed tokens of generation_config.json at every step and its
// begin-suppressed ones at the first; until end of text or the decoder's last position.
#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "local_service/engines/whisper/model.h"
#include "local_service/engines/whisper/tokenizer.h"

namespace local_service::whisper {

struct GenerationRules {
  int start_of_transcript = -1;
  int end_of_text = -1;
  int no_timestamps = -1;
  int start_of_previous = -1;
  int transcribe = -1;  // -1 for English-only checkpoints, which take no task token
  int no_speech = -1;   // <|nocaptions|> or <|nospeech|>, -1 when the vocabulary has neither
  bool multilingual = false;
  int max_length = 448;                  // tokens in all, prompt and prefix included
  std::map<std::string, int> languages;  // "en" -> <|en|>
  std::vector<int> suppress;
  std::vector<int> begin_suppress;
};

// Reads generation_config.json (and the tokenizer for what the file leaves out); the
// sentence names the file and what is missing.
std::expected<GenerationRules, std::string> load_generation_rules(const std::filesystem::path& folder,
                                                                  const Tokenizer& tokenizer, const ModelConfig& model);

struct DecodeRequest {
  std::string language = "auto";  // a code of `languages`, or "auto"
  std::vector<int> prompt;        // previous text, without <|startofprev|>; cut to fit by the caller
  // Tokens an earlier decoding of the start of this audio gave: checked in one pass of the
  // decoder and kept as far as greedy decoding agrees with them, so a final decoding after
  // the live ones costs little more than one step. Never changes the outcome.
  std::vector<int> draft;
};

struct Decoded {
  std::vector<int> tokens;  // the transcript's tokens, without prefix and end of text
  std::string language;     // the code decoded with
  float no_speech_probability = 0;
  float average_log_probability = 0;
  bool finished = false;  // reached end of text (rather than the last position, or a loop)
  bool stopped = false;   // the stop flag was raised: nothing here counts
};

// A decoder caught in a loop repeats its last tokens over and over; true when the tokens end
// in copies of one pattern spanning more than people repeat themselves (a word 24 times,
// a phrase 4 times, a sentence of up to 64 tokens 3 times), which are then cut to one copy.
bool ends_in_loop(std::vector<int>& tokens);

// The longest prompt (in tokens) the decoder takes before the transcript.
int max_prompt_tokens(const GenerationRules& rules);

Decoded greedy_decode(const Model& model, const GenerationRules& rules, std::span<const float> encoded, int positions,
                      const DecodeRequest& request, const std::atomic<bool>* stop = nullptr);

}  // namespace local_service::whisper

/*
 * Turns one window's encoder output into tokens by taking the likeliest token at each step.
 * load_generation_rules has to run first, since greedy_decode indexes the decoder's rows with the
 * token ids it collects. greedy_decode feeds the prefix, then loops, reading one row per token and
 * running the decoder again once the rows at hand are used up or a draft token proves wrong. The
 * decoder state remembers what was fed, so taking tokens back means lowering its length.
 */
#include "local_service/engines/whisper/decoding.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace local_service::whisper {
namespace {

using json = nlohmann::json;

std::unexpected<std::string> rules_fault(const std::filesystem::path& folder, const std::string& why) {
  return std::unexpected("The model's generation_config.json in " + folder.string() + " " + why + ".");
}

int argmax(const float* row, int n) { return static_cast<int>(std::max_element(row, row + n) - row); }

// Subtracting the peak keeps the exponents at or below zero, so large logits cannot overflow.
// Suppressed tokens are minus infinity and stay out of the sum, so the result is relative to the
// tokens still allowed: {2, 2, -inf} at index 0 gives -log 2, about -0.69.
float log_softmax_at(const float* row, int n, int at) {
  const float peak = *std::max_element(row, row + n);
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    if (std::isfinite(row[i])) sum += std::exp(static_cast<double>(row[i] - peak));
  }
  return static_cast<float>(row[at] - peak - std::log(sum));
}

}  // namespace

bool ends_in_loop(std::vector<int>& tokens) {
  for (std::size_t length = 1; length <= 64; ++length) {
    // Patterns of up to 16 tokens must cover at least 24 tokens and occur at least 4 times: length
    // 1 needs 24 copies, length 5 needs 5 (24 / 5 rounded up), length 6 needs 4.
    const std::size_t copies = length > 16 ? 3 : std::max<std::size_t>(4, (24 + length - 1) / length);
    if (tokens.size() < length * copies) continue;
    const auto end = tokens.end();
    bool repeated = true;
    for (std::size_t copy = 1; copy < copies && repeated; ++copy) {
      repeated = std::equal(end - static_cast<std::ptrdiff_t>(length), end,
                            end - static_cast<std::ptrdiff_t>(length * (copy + 1)));
    }
    if (repeated) {
      tokens.resize(tokens.size() - length * (copies - 1));
      return true;
    }
  }
  return false;
}

std::expected<GenerationRules, std::string> load_generation_rules(const std::filesystem::path& folder,
                                                                  const Tokenizer& tokenizer,
                                                                  const ModelConfig& model) {
  std::ifstream in(folder / "generation_config.json");
  if (!in) return rules_fault(folder, "is missing");
  // With exceptions off, broken JSON gives a discarded value, which is not an object either, so
  // one check covers both cases.
  json j = json::parse(in, nullptr, false);
  if (!j.is_object()) return rules_fault(folder, "is not readable");
  GenerationRules rules;
  // The file's integer wins over the tokenizer's id. -1 means neither had one, and the range check
  // further down refuses it.
  const auto id = [&](const char* key, const char* token) {
    if (j.contains(key) && j[key].is_number_integer()) return j[key].get<int>();
    return tokenizer.token_id(token).value_or(-1);
  };
  rules.start_of_transcript = id("decoder_start_token_id", "<|startoftranscript|>");
  rules.end_of_text = id("eos_token_id", "<|endoftext|>");
  rules.no_timestamps = id("no_timestamps_token_id", "<|notimestamps|>");
  rules.start_of_previous = id("prev_sot_token_id", "<|startofprev|>");
  rules.no_speech = tokenizer.token_id("<|nospeech|>").value_or(tokenizer.token_id("<|nocaptions|>").value_or(-1));
  rules.multilingual = j.value("is_multilingual", false);
  rules.max_length = std::min(j.value("max_length", model.max_target_positions), model.max_target_positions);
  if (j.contains("lang_to_id") && j["lang_to_id"].is_object()) {
    for (const auto& [token, value] : j["lang_to_id"].items()) {
      // "<|en|>" has 6 characters, so 2 are taken from index 2. A key shorter than 5 has no room
      // for a code between its markers.
      if (!value.is_number_integer() || token.size() < 5) continue;
      rules.languages[token.substr(2, token.size() - 4)] = value.get<int>();
    }
  }
  if (rules.multilingual) {
    if (j.contains("task_to_id") && j["task_to_id"].is_object() && j["task_to_id"].contains("transcribe"))
      rules.transcribe = j["task_to_id"]["transcribe"].get<int>();
    else rules.transcribe = tokenizer.token_id("<|transcribe|>").value_or(-1);
    if (rules.transcribe < 0 || rules.languages.empty()) return rules_fault(folder, "lacks the languages or the task");
  }
  const auto list = [&](const char* key, std::vector<int>& out) {
    if (!j.contains(key) || !j[key].is_array()) return;
    for (const auto& v : j[key]) {
      // Ids outside the vocabulary are dropped because greedy_decode writes to row[token] without
      // checking.
      if (v.is_number_integer() && v.get<int>() >= 0 && v.get<int>() < model.vocab_size) out.push_back(v.get<int>());
    }
  };
  list("suppress_tokens", rules.suppress);
  list("begin_suppress_tokens", rules.begin_suppress);
  for (const int token : {rules.start_of_transcript, rules.end_of_text, rules.no_timestamps, rules.start_of_previous}) {
    if (token < 0 || token >= model.vocab_size)
      return rules_fault(folder, "names special tokens the model does not have");
  }
  for (const auto& [code, token] : rules.languages) {
    if (token < 0 || token >= model.vocab_size) return rules_fault(folder, "names languages the model does not have");
  }
  return rules;
}

// For 448 positions this is 223, which together with the start-of-previous token fills exactly
// half.
int max_prompt_tokens(const GenerationRules& rules) { return rules.max_length / 2 - 1; }

Decoded greedy_decode(const Model& model, const GenerationRules& rules, std::span<const float> encoded, int positions,
                      const DecodeRequest& request, const std::atomic<bool>* stop) {
  const int vocab = model.config().vocab_size;
  const auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  Decoded out;
  DecoderState state = model.start(encoded, positions);

  // The language: forced, or the likeliest language token after <|startoftranscript|> alone.
  int language = -1;
  if (rules.multilingual) {
    if (const auto it = rules.languages.find(request.language); it != rules.languages.end()) {
      language = it->second;
      out.language = it->first;
    } else {
      const int sot = rules.start_of_transcript;
      const auto logits = model.decode(state, std::span(&sot, 1), 1);
      float best = -std::numeric_limits<float>::infinity();
      for (const auto& [code, token] : rules.languages) {
        if (logits[token] > best) {
          best = logits[token];
          language = token;
          out.language = code;
        }
      }
      // Takes the detection step back, so that the real prefix starts at the first position again.
      state.length = 0;
    }
  } else {
    out.language = "en";
  }

  std::vector<int> prefix;
  if (!request.prompt.empty()) {
    prefix.push_back(rules.start_of_previous);
    // An overlong prompt loses its beginning, keeping the tokens nearest to this window.
    const auto keep = std::min<std::size_t>(request.prompt.size(), static_cast<std::size_t>(max_prompt_tokens(rules)));
    prefix.insert(prefix.end(), request.prompt.end() - static_cast<std::ptrdiff_t>(keep), request.prompt.end());
  }
  const int sot_index = static_cast<int>(prefix.size());
  prefix.push_back(rules.start_of_transcript);
  if (rules.multilingual) {
    prefix.push_back(language);
    prefix.push_back(rules.transcribe);
  }
  prefix.push_back(rules.no_timestamps);
  // Rows are wanted from start-of-transcript on: 4 for a multilingual model, 2 otherwise. The
  // first gives the no-speech probability, the last chooses the first transcript token.
  const int rows = static_cast<int>(prefix.size()) - sot_index;
  if (stopped()) {
    out.stopped = true;
    return out;
  }
  std::vector<float> logits = model.decode(state, prefix, rows);
  if (rules.no_speech >= 0) {
    out.no_speech_probability = std::exp(log_softmax_at(logits.data(), vocab, rules.no_speech));
  }
  // The rows still to be read; each gives the next token after the tokens before it.
  std::vector<float> pending(logits.end() - vocab, logits.end());
  int pending_rows = 1;
  std::size_t pending_at = 0;
  std::vector<int> draft = request.draft;
  std::size_t draft_at = 0;
  double log_probability = 0;
  const auto limit = static_cast<std::size_t>(rules.max_length);

  // With draft {5, 6, 7}, choosing 5 feeds all three in one pass. If its rows then choose 6 and 9,
  // 6 stands, 7 is taken back and 9 is fed alone.
  while (true) {
    if (stopped()) {
      out.stopped = true;
      return out;
    }
    float* row = pending.data() + pending_at * vocab;
    for (const int token : rules.suppress) row[token] = -std::numeric_limits<float>::infinity();
    if (out.tokens.empty()) {
      for (const int token : rules.begin_suppress) row[token] = -std::numeric_limits<float>::infinity();
    }
    const int next = argmax(row, vocab);
    log_probability += log_softmax_at(row, vocab, next);
    ++pending_at;
    if (next == rules.end_of_text) {
      out.finished = true;
      break;
    }
    out.tokens.push_back(next);
    // Leaving at the limit also keeps the subtraction for `room` below from wrapping around.
    if (ends_in_loop(out.tokens) || prefix.size() + out.tokens.size() >= limit) break;

    if (pending_at < static_cast<std::size_t>(pending_rows)) {
      // A row of the draft's pass: it follows from the token just chosen only when that was
      // the draft's own.
      if (draft_at < draft.size() && draft[draft_at] == next) {
        ++draft_at;
        continue;
      }
      // Drops the draft tokens fed after the last one that stood. With 3 rows and 2 read, the
      // length shrinks by 1.
      state.length -= pending_rows - static_cast<int>(pending_at);
      draft.clear();
    }
    // The draft's next tokens after this one, when this one is the draft's too.
    std::vector<int> batch{next};
    if (draft_at < draft.size() && draft[draft_at] == next) {
      ++draft_at;
      const std::size_t room = limit - prefix.size() - out.tokens.size();
      while (draft_at < draft.size() && batch.size() < room) batch.push_back(draft[draft_at++]);
      // Steps back to the first draft token just fed, as none of them is confirmed yet.
      draft_at -= batch.size() - 1;  // the rows tell which of them stand
    } else {
      draft.clear();
    }
    pending = model.decode(state, batch, static_cast<int>(batch.size()));
    pending_rows = static_cast<int>(batch.size());
    pending_at = 0;
    if (pending.empty()) break;
  }
  // End of text added its log probability to the sum but is not among the tokens, so it is counted
  // here. For a silent window that ends at once, the divisor is 1.
  const std::size_t counted = out.tokens.size() + (out.finished ? 1 : 0);
  out.average_log_probability = counted > 0 ? static_cast<float>(log_probability / static_cast<double>(counted)) : 0.0F;
  return out;
}

}  // namespace local_service::whisper

#pragma once
// The words of a dictation tidied by the user's own language model: one OpenAI-style chat
// completions request (llama.cpp's server, Ollama, LM Studio, a hosted provider) with our
// instruction and the user's own, awaited at most the user's wait. It never costs the user
// their words: whatever goes wrong, the words go on as transcribed, with the reason.
// Runs on the dictation task, after the transcript and before delivery.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "spine/app.h"

namespace talvira {

// Why the words went on as transcribed.
enum class TidyProblem {
  Slow,           // no whole answer within `tidy_timeout_seconds`
  Unreachable,    // nothing answered at the address
  KeyRefused,     // 401 or 403: the key is wrong, or one is needed
  Refused,        // any other HTTP error
  Unusable,       // not JSON (an HTML page), no words, or far more than the words
  KeyUnreadable,  // the credential store would not give the key
  KeyNeedsHttps,  // a stored key would have gone in the clear to another machine
};

// The code the success state carries as "tidy_problem" ("slow", "unreachable",
// "key_refused", "refused", "unusable", "key_unreadable", "key_needs_https").
std::string_view tidy_problem_code(TidyProblem problem);

struct TidyOutcome {
  std::string text;                    // what is delivered, kept and shown
  std::optional<TidyProblem> problem;  // set when `text` is the words as transcribed
};

// An answer of more code points than this is a model that chats instead of tidying:
// twice the words and 20 more (tidying adds punctuation and capitals, never sentences).
std::size_t longest_tidy_answer(std::string_view words);

// The chat completions request for `words`: our instruction (punctuation and capitals,
// filler words out, nothing added, the vocabulary spelled as given, the same language)
// with the user's own after it, and the words as the user's message.
json tidy_request_body(const Settings& settings, std::string_view words);

// The tidied words of the model's answer to `words`, or why there are none. The answer
// must be a whole chat completion with the first choice's message content as text;
// surrounding white space is dropped. A response never sent or cut short is the caller's
// to name (Slow or Unreachable), as only it knows how long it waited.
std::expected<std::string, TidyProblem> read_tidy_answer(const HttpResponse& response, std::string_view words);

// Tidies `words` (the transcript with the replacements applied) with the model of
// `settings`, which has `tidy` on; the user's replacements are applied to the answer too.
Task<TidyOutcome> tidy_words(App& app, std::string words, Settings settings);

}  // namespace talvira

#pragma once
// The user's preferences record and its JSON form.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace talvira {

class App;

// A personal replacement rule: the words `from` (whole words, any case) become `to`
// exactly as written; an empty `to` removes them.
struct Replacement {
  std::string from;
  std::string to;

  bool operator==(const Replacement&) const = default;
};

struct Settings {
  std::string shortcut = "Control+Alt+Space";
  std::string mode = "hold";
  std::string output = "insert";
  std::string language = "auto";
  bool sounds = true;
  bool autostart = false;
  std::string microphone;
  std::string ui_language = "auto";
  bool wayland_shortcut_enabled = false;
  // Which dictation service the app talks to: "talvira" (the hosted one) or "local" (the
  // local service on this computer, offline).
  std::string service = "talvira";
  // What transcribes on this computer: "builtin" (the local service's own light engine,
  // English only), "whisper" (the local service's Whisper engine with `local_model`: a hub
  // model id or an absolute folder holding its files) or "server" (an OpenAI-style
  // transcription server at `server_url`, expecting `server_model`). Its API key is kept in
  // the credential store, never here.
  std::string local_engine = "builtin";
  std::string local_model = "openai/whisper-base";
  // Minutes without a dictation after which the local service drops a loaded Whisper model
  // from memory (0 keeps it loaded; else 1–60). Carried in each Whisper session request.
  int model_idle_minutes = 10;
  std::string server_url;
  std::string server_model = "whisper-1";
  // Words and phrases the engine should expect, and rules applied to every transcript.
  std::vector<std::string> vocabulary;
  std::vector<Replacement> replacements;
  // In toggle mode and for remote presses: after speech, this many seconds without speech
  // end the recording (0 = never; else 1–10).
  int stop_after_silence_seconds = 0;
  // A history of finished dictations on this computer, kept `history_days` (7, 30 or 365).
  bool history = false;
  int history_days = 30;
  // Media players playing when a recording starts are paused until the dictation ends.
  bool pause_media = true;
  // The transcript tidied by the user's own language model: an OpenAI-style chat
  // completions address, its model name and an optional instruction of the user's own
  // (at most 500 characters). An answer later than `tidy_timeout_seconds` (1–10) delivers
  // the words as transcribed. Its key is kept in the credential store, never here.
  bool tidy = false;
  std::string tidy_url;
  std::string tidy_model;
  std::string tidy_instruction;
  int tidy_timeout_seconds = 3;

  bool operator==(const Settings&) const = default;
};

// The keys in their fixed order.
json settings_to_json(const Settings& settings);

// Reads a settings object: missing keys take their defaults; an unknown key or a value of
// the wrong type (null included) refuses the whole object. Values are not validated here.
std::optional<Settings> settings_from_json(const json& value);

// The first problem with the values, as the sentence the user sees.
Status validate_settings(const Settings& settings);

inline constexpr const char* kVocabularyLimits =
    "Keep the vocabulary to at most 500 entries of at most 64 characters each.";
inline constexpr const char* kReplacementLimits =
    "Keep the replacements to at most 500 rules of at most 64 characters each, each with the words to replace.";
inline constexpr const char* kServerAddressNeeded =
    "Enter the transcription server's address, starting with https:// or http://.";
inline constexpr const char* kServerModelNeeded = "Enter the model name the transcription server expects.";
inline constexpr const char* kLocalModelNeeded =
    "Choose a Whisper model by its name, such as openai/whisper-base, or by the absolute path of its folder.";
inline constexpr const char* kModelIdleRange =
    "Choose how long the model stays loaded without a dictation: 1 to 60 minutes, or always.";
inline constexpr const char* kSilenceStopRange = "Choose a pause between 1 and 10 seconds, or never.";
inline constexpr const char* kHistoryDaysChoice = "Keep the history for 7, 30 or 365 days.";
inline constexpr const char* kTidyAddressNeeded =
    "Enter the language model's chat completions address, starting with https:// or http://.";
inline constexpr const char* kTidyModelNeeded = "Enter the name of the language model that tidies the words.";
inline constexpr const char* kTidyInstructionLimit = "Keep your own instruction to at most 500 characters.";
inline constexpr const char* kTidyTimeoutRange = "Choose a wait for the tidied words between 1 and 10 seconds.";
inline constexpr const char* kTidyKeyNeedsHttps =
    "A language model key needs an https:// address unless the model runs on this computer.";
inline constexpr const char* kServerKeyNeedsHttps =
    "An API key needs an https:// address unless the server runs on this computer.";

// Refuses a stored API key beside a server address that would carry it in the clear to
// another machine (plain http:// to a host that is not this computer). Only the server
// engine uses the key, so only then is the address looked at.
Status check_server_key_address(const Settings& settings, bool key_stored);

// The same for the tidying model's key: looked at only while tidying is on.
Status check_tidy_key_address(const Settings& settings, bool key_stored);

// A model id of the Hugging Face hub ("openai/whisper-base"): letters, digits, '-', '_' and
// '.' on each side of one slash, neither side "." or "..".
bool is_hub_model_id(std::string_view model);

// The number of Unicode code points of UTF-8 `text`; nothing when it is not valid UTF-8.
std::optional<std::size_t> count_code_points(std::string_view text);

}  // namespace talvira

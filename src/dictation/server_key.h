#pragma once
// The two keys the user may give the app: the transcription server's API key and the key
// of the language model that tidies the words. Each lives in the credential store as an
// item of its own, never in the settings file, and in memory once the store gave it, so a
// dictation does not wait for the store each time. Neither is ever logged or shown: the
// pages learn only whether one is stored. Calls may come from any task; store calls run on
// the blocking pool, one at a time.
#include <memory>
#include <optional>
#include <string>

#include "spine/app.h"

namespace talvira {

class SecretStore;

// The key the store gave back is not one line of printable text (another program or an
// older version may have written it): it is never sent.
inline constexpr const char* kServerKeyNotUsable =
    "The API key stored for the transcription server is not one line of text, so it was not used; enter it again "
    "in settings.";
inline constexpr const char* kServerKeyUnreadable =
    "Could not read the transcription server's API key. Unlock your system credential store, then try again.";
inline constexpr const char* kTidyKeyNotUsable =
    "The key stored for the language model is not one line of text, so it was not used; enter it again in settings.";
inline constexpr const char* kTidyKeyUnreadable =
    "Could not read the language model's key. Unlock your system credential store, then try again.";

// The stored key ("" when there is none), from memory after the first read. Fails with
// kServerKeyUnreadable when the store cannot be reached or refuses, and with
// kServerKeyNotUsable when the stored key is not one line of printable text; neither is
// remembered, so the next call asks again.
Task<Result<std::string>> read_server_key(App& app);

// The set_server_key command: stores `key` without the white space around it, or removes
// the stored one when it is empty, then tells the pages ("server-key-state": true/false).
// A key is refused while the settings' server address would carry it to another machine
// in the clear.
Task<Status> set_server_key(App& app, std::string key);

// Whether a key is stored, as far as the app knows without asking the store: nothing
// before the store was first read.
std::optional<bool> known_server_key_set(App& app);

// The same three for the tidying model's key, with kTidyKeyUnreadable and kTidyKeyNotUsable,
// the event "tidy-key-state", and the tidying address in place of the server's.
Task<Result<std::string>> read_tidy_key(App& app);
Task<Status> set_tidy_key(App& app, std::string key);
std::optional<bool> known_tidy_key_set(App& app);
// Reads the tidying key and tells the pages whether one is stored ("tidy-key-state");
// nothing when the store will not say.
Task<void> tell_tidy_key_state(App& app);

// Keeps the tidying model's key of `app` in `store` from now on (none: the desktop's Secret
// Service), forgetting what was known of it. Tests call it right after building the app,
// and with none when they are done with it.
void set_tidy_key_store(App& app, std::shared_ptr<SecretStore> store);

}  // namespace talvira

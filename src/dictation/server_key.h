#pragma once
// The transcription server's API key. It lives in the credential store as an item of its
// own, never in the settings file, and in AppState once the store gave it, so a dictation
// does not wait for the store each time. It is never logged or shown: the pages learn only
// whether one is stored. Calls may come from any task; store calls run on the blocking
// pool, one at a time.
#include <optional>
#include <string>

#include "spine/app.h"

namespace talvira {

// The key the store gave back is not one line of printable text (another program or an
// older version may have written it): it is never sent.
inline constexpr const char* kServerKeyNotUsable =
    "The API key stored for the transcription server is not one line of text, so it was not used; enter it again "
    "in settings.";
inline constexpr const char* kServerKeyUnreadable =
    "Could not read the transcription server's API key. Unlock your system credential store, then try again.";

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

}  // namespace talvira

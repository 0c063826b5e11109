#pragma once
// Connecting to the dictation service on this computer without a browser. The service keeps
// a secret in its private folder (0700, the secret 0600) that only this user can read; the
// app reads it and trades it over TLS for the service's tokens (the pairing grant). Another
// account of the computer cannot read it and so gets no token.
#include <filesystem>
#include <string>

#include "spine/app.h"
#include "spine/auth_session.h"

namespace talvira {

// The sentence when the secret cannot be read from `folder`: it names the folder, since the
// service may keep its files in another one (started with another XDG_DATA_HOME).
std::string pairing_secret_unreadable(const std::filesystem::path& folder);
inline constexpr const char* kPairingRefused =
    "The dictation service on this computer did not accept this app. Restart the service and try again.";

// The secret in `folder`: a plain file of this user's, closed to others, in a folder of this
// user's that others cannot change; nothing else is read. Blocking.
Result<std::string> read_pairing_secret(const std::filesystem::path& folder);

// Starts the local service when nothing listens, reads its secret and pairs: a new sign-in,
// stored under the local service's item. Leaves the in-memory session alone (callers may
// hold the sign-in mutex).
Task<Result<AuthSession>> pair_with_local_service(App& app);

// Pairs and makes the new sign-in the app's, then reads the quota: the sign-in button's
// whole work for this computer, and the start-up's when nothing is stored for it.
Task<Status> connect_this_computer(App& app);

}  // namespace talvira

#pragma once
// Access tokens for requests to the service, refreshed on demand from the stored sign-in.
#include <string>

#include "spine/app.h"
#include "spine/auth_session.h"

namespace talvira {

// The cached access token, or a fresh one after a refresh (one refresh at a time; other
// callers wait and then find the fresh token). Fails with the sentence for the user, for
// example "Sign in to connect this computer." when nobody is signed in.
Task<Result<std::string>> get_access_token(App& app);

// Builds a session from a 2xx token answer (code exchange or refresh).
Result<AuthSession> parse_token_response(const std::string& client_id, const json& response);

}  // namespace talvira

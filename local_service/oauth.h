#pragma once
// The account endpoints of the local service: client registration, an authorization page
// that approves at once and redirects to the loopback callback, tokens (code exchange with
// PKCE, rotating refresh tokens), revocation, the quota and telemetry events.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "local_service/local_service.h"

namespace local_service {

// The sign-ins this service has issued and what its account endpoints answer. The program
// runs on the defaults; the tests script the answers (the second group) at any time through
// change(). Every field is read and written under `mutex`.
struct Accounts {
  mutable std::mutex mutex;

  // Changes the answers while the service may be answering on its own thread.
  template <class F>
  void change(F&& fn) {
    std::lock_guard lock(mutex);
    fn(*this);
  }

  // Issued so far.
  std::set<std::string> clients;
  std::set<std::string> access_tokens;
  std::set<std::string> refresh_tokens;  // currently valid ones
  std::set<std::string> revoked;
  std::map<std::string, std::string> refresh_owner;  // refresh token -> client id
  int refreshes = 0;

  // Test scripting: answers the program never changes.
  // "expires_in" of token answers; null leaves it out.
  nlohmann::ordered_json expires_in = 3600;
  nlohmann::ordered_json quota = {{"plan", "free"},
                                  {"dictation_available", true},
                                  {"dictation_remaining_seconds", 1500},
                                  {"remaining_included_seconds", 1500},
                                  {"total_included_seconds", 1800},
                                  {"used_seconds", 300},
                                  {"reset_at", "2027-01-01T00:00:00Z"}};
  // The authorization page redirects with this "error" instead of a code.
  std::optional<std::string> authorize_error;
  // "iss" of the redirect; the service's own base URL when empty.
  std::string issuer;
  std::chrono::milliseconds events_delay{0};
  std::chrono::milliseconds token_delay{0};

  // A registered client with a valid refresh token, as a finished sign-in leaves them:
  // {client_id, refresh_token}.
  std::pair<std::string, std::string> mint_sign_in();

  // True for "Bearer <token>" with a token this service issued.
  bool authorized(const Request& request) const;
};

void install_account_routes(LocalService& service, Accounts& script);

}  // namespace local_service

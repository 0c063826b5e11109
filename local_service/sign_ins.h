#pragma once
// The account endpoints of the local service: tokens (the owner's pairing grant, rotating
// refresh tokens, and, where the browser sign-in is served, client registration, an
// authorization page that approves at once and the code exchange with PKCE), revocation,
// the quota, telemetry events and a bare health answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "local_service/local_service.h"

namespace local_service {

// The pairing grant: {"grant_type":"urn:talvira:pairing","pairing_secret":…,"resource":…}
// answers a new client's tokens, with its "client_id", to the holder of the owner's secret.
inline constexpr const char* kPairingGrant = "urn:talvira:pairing";

// The sign-ins this service has issued and what its account endpoints answer. The program
// sets the first group once before serving. Every field is read and written under `mutex`.
struct SignIns {
  mutable std::mutex mutex;

  // The owner's secret; the pairing grant is refused while it is empty.
  std::string pairing_secret;
  // Serves the browser sign-in (registration, the authorization page, the code grant). Off,
  // a caller that holds neither the secret nor a token this service issued gets a 401 from
  // every route but the health answer.
  bool browser_sign_in = true;
  // The file the sign-ins are kept in across restarts (0600 in the service's folder); none
  // keeps them in memory only.
  std::filesystem::path kept_in;

  struct AccessGrant {
    std::string client_id;
    std::int64_t expires_at = 0;  // seconds since the epoch
  };
  // Issued so far, each token by its digest (SHA-256, base64url): what is kept holds no
  // token that could be used.
  std::map<std::string, std::vector<std::string>> clients;  // client id -> its redirect URIs
  std::map<std::string, AccessGrant> access_tokens;
  std::map<std::string, std::string> refresh_tokens;  // currently valid ones -> client id
  std::set<std::string> revoked;
  int refreshes = 0;

  // The quota's answer: a plan's figures as the hosted service gives them, which the program
  // replaces where it stands in for no hosted service.
  nlohmann::ordered_json quota = {{"plan", "free"},
                                  {"dictation_available", true},
                                  {"dictation_remaining_seconds", 1500},
                                  {"remaining_included_seconds", 1500},
                                  {"total_included_seconds", 1800},
                                  {"used_seconds", 300},
                                  {"reset_at", "2027-01-01T00:00:00Z"}};
  // A registered client with a valid refresh token, as a finished sign-in leaves them:
  // {client_id, refresh_token}.
  std::pair<std::string, std::string> mint_sign_in();

  // True for "Bearer <token>" with an access token this service issued, not expired and
  // not revoked.
  bool authorized(const Request& request) const;
  bool holds_refresh_token(const std::string& token) const;

  // Reads the kept sign-ins from `kept_in`. A missing file is no sign-in; one that cannot be
  // read as written is a sentence (the service then starts without it: the app pairs again).
  std::expected<void, std::string> load();
};

// Where the tests script what the account endpoints answer (local_service/scripting/, linked
// only into dev builds and the tests; the program serves without hooks). Called with the
// sign-ins' lock held.
class AccountHooks {
 public:
  virtual ~AccountHooks() = default;
  // "expires_in" of token answers (3600 without hooks); null leaves it out, and the token
  // then lives an hour, as it does for anything but a positive whole number.
  virtual nlohmann::ordered_json lifetime_answer() = 0;
  // The authorization page redirects with this "error" instead of a code.
  virtual std::optional<std::string> authorization_refusal() = 0;
  // "iss" of the redirect; the service's own base URL when empty.
  virtual std::string redirect_issuer() = 0;
  virtual std::chrono::milliseconds token_answer_delay() = 0;
  virtual std::chrono::milliseconds events_answer_delay() = 0;
};

// The digest a token is kept under.
std::string token_digest(const std::string& token);

// The routes answer from `sign_ins` and, where given, as `hooks` say; both must outlive the
// service.
void install_account_routes(LocalService& service, SignIns& sign_ins, AccountHooks* hooks = nullptr);

}  // namespace local_service

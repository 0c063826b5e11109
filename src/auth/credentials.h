#pragma once
// The stored sign-in: the `Credential` record in the credential store.
#include <memory>
#include <optional>
#include <string>

#include "secrets/secret_store.h"
#include "spine/app.h"

namespace talvira {

struct Credential {
  std::string client_id;
  std::string refresh_token;
};

inline constexpr const char* kStoreUnavailable =
    "Your system credential store is unavailable. Unlock it and try again.";

// {"client_id":"…","refresh_token":"…"}: these two fields in this order, no spaces.
Result<std::string> credential_json(const Credential& credential);
// Both fields must be present and be strings; other keys are ignored.
std::optional<Credential> parse_credential(std::string_view text);

// The account name of `service`'s item: "account" for the hosted service (as before the
// service could be chosen), "local-service" for the local one. Each service's sign-in is
// kept apart, so switching back restores it.
const char* credential_account(std::string_view service);

// Opens the credential store item of `service` (the chosen one when not given). Blocking:
// call from the blocking pool.
Result<std::shared_ptr<SecretStore>> credential_entry(App& app, std::string_view service);
Result<std::shared_ptr<SecretStore>> credential_entry(App& app);

// Writes the credential as the item's secret of `service`, replacing an earlier one. Awaits
// the store on the blocking pool.
Task<Status> save_credential(App& app, std::string service, Credential credential);

}  // namespace talvira

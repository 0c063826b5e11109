#pragma once
// The stored sign-in: the `Credential` record in the credential store.
#include <memory>
#include <optional>
#include <string>

#include "spine/app.h"
#include "auth/secret_store.h"

namespace talvira {

struct Credential {
  std::string client_id;
  std::string refresh_token;
};

inline constexpr const char* kStoreUnavailable = "Your system credential store is unavailable. Unlock it and try again.";

// {"client_id":"…","refresh_token":"…"}: these two fields in this order, no spaces.
Result<std::string> credential_json(const Credential& credential);
// Both fields must be present and be strings; other keys are ignored.
std::optional<Credential> parse_credential(std::string_view text);

// Opens the credential store item. Blocking: call from the blocking pool.
Result<std::shared_ptr<SecretStore>> credential_entry(App& app);

// Writes the credential as the item's secret, replacing an earlier one. Awaits the
// store on the blocking pool.
Task<Status> save_credential(App& app, Credential credential);

}  // namespace talvira

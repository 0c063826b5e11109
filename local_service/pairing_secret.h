#pragma once
// The secret that tells the service's own user from everyone else on this computer: made on
// the first start, kept 0600 in the service's 0700 folder beside its certificate. The app,
// running as the same user, reads it there and trades it for tokens over TLS; another
// account cannot read it and so gets no token at all.
#include <expected>
#include <filesystem>
#include <string>

namespace local_service {

inline constexpr const char* kPairingSecretFile = "pairing-secret";
// The sign-ins the service issued, kept so a restart forgets none (digests only).
inline constexpr const char* kSignInsFile = "sign-ins.json";

// The secret kept in `folder` (made private first), making it when there is none yet.
// Fails with one sentence naming the file when it is open to others or unreadable.
std::expected<std::string, std::string> load_or_make_pairing_secret(const std::filesystem::path& folder);

}  // namespace local_service

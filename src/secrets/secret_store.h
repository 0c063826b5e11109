#pragma once
// A credential store item of this program: service "com.talvira.desktop", account
// "account" (the sign-in), "remote-desktop" (the typing portal's restore token),
// "transcription-server-key" (the transcription server's API key) or "tidy-model-key" (the
// key of the language model that tidies the words), in the
// user's default collection. The real store is the desktop's Secret
// Service (libsecret, encrypted session); tests use an in-memory one.
//
// Calls block (D-Bus, and possibly the store's own unlock prompt): run them on the
// runtime's blocking pool.
#include <expected>
#include <memory>
#include <string>

namespace talvira {

class SecretStore {
 public:
  enum class Failure {
    Unavailable,  // the store cannot be reached (no Secret Service, D-Bus failure)
    Missing,      // there is no item
    Refused,      // locked collection, dismissed prompt, any other store error
  };

  virtual ~SecretStore() = default;

  // Opens the item; fails only with Unavailable.
  virtual std::expected<void, Failure> open() = 0;
  // The secret of the item: Missing when there is none, Refused for any other failure.
  virtual std::expected<std::string, Failure> read() = 0;
  // Replaces the secret (creating the item); Refused when the store does not take it.
  virtual std::expected<void, Failure> write(const std::string& secret) = 0;
  // Deletes the item: Missing when there was none, Refused for any other failure.
  virtual std::expected<void, Failure> remove() = 0;
};

// The item of the RemoteDesktop portal's restore token, beside the credential.
inline constexpr const char* kRemoteDesktopTokenAccount = "remote-desktop";
// The item of the transcription server's API key, which the local service's server engine
// sends to that server.
inline constexpr const char* kServerKeyAccount = "transcription-server-key";
// The item of the key of the user's language model that tidies the words.
inline constexpr const char* kTidyKeyAccount = "tidy-model-key";

// The desktop's Secret Service through libsecret, for the item of `account` ("account"
// is the credential). The session is refused unless it is
// encrypted ("dh-ietf1024-sha256-aes128-cbc-pkcs7"), so a secret never crosses the bus
// in the clear.
std::shared_ptr<SecretStore> make_secret_service_store(const char* account = "account");

// At quit: makes every Secret Service call in progress (one may wait for the store's
// unlock prompt) and every later one end at once as Refused, so quitting does not wait
// for the user to answer a prompt. Cannot be undone.
void cancel_secret_store_calls();

}  // namespace talvira

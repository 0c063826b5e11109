#pragma once
// The installed service's own certificate: a CA made for this user alone and a server
// certificate for 127.0.0.1 and localhost signed by it (ECDSA P-256), kept in
// $XDG_DATA_HOME/talvira-local-service/. The app trusts that CA for loopback addresses only.
// Made on the first start, reused afterwards; the folder is 0700 and the keys are 0600, and
// the service refuses to start when other users could read or change them.
#include <expected>
#include <filesystem>
#include <string>

namespace local_service {

// What the service presents: its certificate chain and private key, both PEM.
struct TlsIdentity {
  std::string certificate_chain;
  std::string private_key;
};

// The build's development certificate (dev builds and tests only: defined in the
// development_certificate library, which the installed service does not link).
TlsIdentity development_identity();

// The folder of the user's certificate: $XDG_DATA_HOME (or ~/.local/share) joined with
// "talvira-local-service". Fails with a sentence when neither variable says where.
std::expected<std::filesystem::path, std::string> user_certificate_folder();

// The files inside that folder.
inline constexpr const char* kCaCertificateFile = "ca.pem";
inline constexpr const char* kCaKeyFile = "ca.key";
inline constexpr const char* kServerCertificateFile = "server.pem";
inline constexpr const char* kServerKeyFile = "server.key";

// Loads the certificate kept in `folder`, making the folder, the CA and the server
// certificate first when they do not exist yet (or no longer fit together). Fails with one
// sentence naming the file when the folder or a key is open to other users, is not the
// user's own, or is not a plain file or folder.
std::expected<TlsIdentity, std::string> load_or_make_user_certificate(const std::filesystem::path& folder);

}  // namespace local_service

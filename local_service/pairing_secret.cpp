/*
 * Returns the folder's kept secret, or writes and returns a new one when there is none or it is
 * unusable. The folder is made private first, and the check, read and write share one hold of its
 * lock.
 */
#include "local_service/pairing_secret.h"

#include <system_error>

#include "core/crypto.h"
#include "local_service/private_folder.h"

namespace local_service {

namespace fs = std::filesystem;

std::expected<std::string, std::string> load_or_make_pairing_secret(const fs::path& folder) {
  if (auto opened = open_private_folder(folder); !opened) return std::unexpected(opened.error());
  auto lock = FolderLock::take(folder);
  if (!lock) return std::unexpected(lock.error());
  const fs::path file = folder / kPairingSecretFile;
  std::error_code error;
  // Looks at a link itself, so even a dangling one counts as present and must pass check_private.
  if (fs::exists(fs::symlink_status(file, error))) {
    if (auto safe = check_private(file, false); !safe) return std::unexpected(safe.error());
    auto kept = read_file(file);
    if (!kept) return std::unexpected(kept.error());
    // A whole secret has at least 43 characters (32 bytes in base64url); one with a trailing
    // newline is replaced.
    if (kept->size() >= 32 && kept->find_first_of(" \r\n\t") == std::string::npos) return *kept;
    // Empty or cut short: a new one is made, and the app pairs again with it.
  }
  std::string secret;
  try {
    secret = talvira::base64url(talvira::random_bytes(32));
  } catch (const std::exception&) {
    return std::unexpected("Could not make the service's pairing secret.");
  }
  // A secret that could not be stored is not handed out.
  if (auto written = write_file(file, secret, 0600); !written) return std::unexpected(written.error());
  return secret;
}

}  // namespace local_service

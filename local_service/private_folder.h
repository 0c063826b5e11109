#pragma once
// The service's folder for what only its user may read (certificate keys, the pairing
// secret, the sign-ins it issued): checks that a path is private, reads and writes files
// there without a half-written file ever being seen, and a lock that lets one start at a
// time make what is missing.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace local_service {

// Whether `path` may hold a secret of this user: the user's own, a plain file or folder (no
// symbolic link), and closed to group and others. Fails with a sentence naming the path.
std::expected<void, std::string> check_private(const std::filesystem::path& path, bool folder);

// Makes `folder` (0700) when it does not exist yet, then checks it is private.
std::expected<void, std::string> open_private_folder(const std::filesystem::path& folder);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes `text` to a new file of its own beside `path` with `mode` and moves it into place,
// so a file is never seen half written, a key is never readable by others whatever the
// umask, and two writers never touch each other's file.
std::expected<void, std::string> write_file(const std::filesystem::path& path, const std::string& text, mode_t mode);

// Holds the folder's lock file ("lock", 0600) from take() until destroyed; a second holder,
// in this process or another, waits. Making the identity and the secret happens under it.
class FolderLock {
 public:
  static std::expected<FolderLock, std::string> take(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace local_service

/*
 * Keeps secrets in a folder by refusing whatever other users could reach, and replaces files whole
 * instead of editing them. Failures come back as sentences with the path in them.
 * open_private_folder() makes a missing folder and then puts it to check_private(), the same test
 * callers can use on single files. FolderLock is advisory: nothing here takes it for the caller,
 * so code that reads, decides and then writes has to hold it throughout.
 */
#include "local_service/private_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "core/crypto.h"

namespace local_service {

namespace fs = std::filesystem;

std::expected<void, std::string> check_private(const fs::path& path, bool folder) {
  struct stat st {};
  // lstat() looks at a link itself, not at its target, so a symbolic link fails the kind test
  // below.
  if (lstat(path.c_str(), &st) != 0) return std::unexpected("Cannot read " + path.string() + ".");
  const bool right_kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right_kind) {
    return std::unexpected(path.string() + (folder ? " is not a folder" : " is not a plain file") +
                           "; remove it and start the service again.");
  }
  if (st.st_uid != geteuid()) {
    return std::unexpected(path.string() + " belongs to another user; remove it and start the service again.");
  }
  // No group or other bit may be set: 0640 & 077 leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(path.string() + " can be read by other users; make it private (chmod " +
                           (folder ? "700" : "600") + ") or remove it, then start the service again.");
  }
  return {};
}

std::expected<void, std::string> open_private_folder(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder, error))) {
    fs::create_directories(folder.parent_path(), error);
    // Another start may make it at the same moment: that one is as good.
    if ((::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || ::chmod(folder.c_str(), 0700) != 0)
      return std::unexpected("Cannot make the folder " + folder.string() + ".");
  }
  // A folder that was already there is only checked; its mode is not changed.
  return check_private(folder, true);
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("Cannot read " + path.string() + ".");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<void, std::string> write_file(const fs::path& path, const std::string& text, mode_t mode) {
  // A name of its own (pid and random part), so two writers never rename each other's file.
  const fs::path temporary =
      path.string() + ".new-" + std::to_string(::getpid()) + "-" + talvira::random_token().substr(0, 12);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("Cannot write " + path.string() + ".");
  // The umask may have taken bits away at open(): under 077 a 0644 file starts as 0600, and this
  // sets the full mode.
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The calls stand before ok so that they run even after a failed write. Syncing before the
  // rename puts the contents on disk before the name points at them.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected("Cannot write " + path.string() + ".");
  }
  return {};
}

std::expected<FolderLock, std::string> FolderLock::take(const fs::path& folder) {
  const fs::path file = folder / "lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Cannot open " + file.string() + ".");
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return std::unexpected("Cannot lock " + file.string() + ".");
    }
  }
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace local_service

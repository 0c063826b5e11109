#include "core/loopback_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/trusted_roots.h"

namespace talvira {
namespace {

std::mutex ca_mutex;
std::optional<std::filesystem::path> ca_path;  // under ca_mutex

// Owned by this user and writable by nobody else: otherwise another account could slip in
// a CA of its own.
bool closed_to_others(const std::filesystem::path& path, bool folder) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

// Certificates only: a CA file holds nothing else worth trusting, and a key never belongs
// among the roots. Bounded, so a huge file does not stall a connection.
std::optional<std::string> read_ca(const std::filesystem::path& path) {
  if (!closed_to_others(path.parent_path(), true) || !closed_to_others(path, false)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(64 * 1024 + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > 64 * 1024 || text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return std::nullopt;
  if (text.find("PRIVATE KEY") != std::string::npos) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> configured() {
  std::lock_guard lock(ca_mutex);
  return ca_path;
}

}  // namespace

void set_loopback_ca_file(std::optional<std::filesystem::path> ca_file) {
  std::lock_guard lock(ca_mutex);
  ca_path = std::move(ca_file);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::string connect_address(std::string_view host) {
  return host == "localhost" ? std::string("127.0.0.1") : std::string(host);
}

std::optional<std::filesystem::path> unusable_loopback_ca() {
  auto path = configured();
  if (!path || read_ca(*path)) return std::nullopt;
  return path;
}

bool adds_loopback_ca(std::string_view host) {
  if (!is_loopback_host(host)) return false;
  auto path = configured();
  return path && read_ca(*path).has_value();
}

std::string trusted_roots_for_host(std::string_view host) {
  std::string roots(trusted_roots_pem());
  if (!is_loopback_host(host)) return roots;
  auto path = configured();
  if (!path) return roots;
  if (auto ca = read_ca(*path)) {
    if (!roots.empty() && roots.back() != '\n') roots += '\n';
    roots += *ca;
  }
  return roots;
}

}  // namespace talvira

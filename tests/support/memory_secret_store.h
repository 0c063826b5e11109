#pragma once
// A credential store in memory for unit tests: the real Secret Service is exercised only
// by the *_envtest suites inside scripts/test-env.
#include <mutex>
#include <optional>
#include <string>

#include "secrets/secret_store.h"

namespace talvira::testing {

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> secret;
  bool unavailable = false;
  bool refuse_reads = false;
  bool refuse_writes = false;
  bool refuse_removal = false;
  int writes = 0;

  std::expected<void, Failure> open() override {
    std::lock_guard lock(mutex);
    if (unavailable) return std::unexpected(Failure::Unavailable);
    return {};
  }
  std::expected<std::string, Failure> read() override {
    std::lock_guard lock(mutex);
    if (refuse_reads) return std::unexpected(Failure::Refused);
    if (!secret) return std::unexpected(Failure::Missing);
    return *secret;
  }
  std::expected<void, Failure> write(const std::string& value) override {
    std::lock_guard lock(mutex);
    if (refuse_writes) return std::unexpected(Failure::Refused);
    secret = value;
    ++writes;
    return {};
  }
  std::expected<void, Failure> remove() override {
    std::lock_guard lock(mutex);
    if (refuse_removal) return std::unexpected(Failure::Refused);
    if (!secret) return std::unexpected(Failure::Missing);
    secret.reset();
    return {};
  }

  // The secret as stored now; read under the lock, as another thread may be writing.
  std::optional<std::string> stored() {
    std::lock_guard lock(mutex);
    return secret;
  }

  std::mutex mutex;
};

}  // namespace talvira::testing

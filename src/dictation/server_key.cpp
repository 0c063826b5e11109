#include "dictation/server_key.h"

#include <mutex>

#include "core/url_encoding.h"
#include "secrets/secret_store.h"

namespace talvira {
namespace {

constexpr std::size_t kMaxKeyBytes = 4096;

constexpr const char* kKeyNotUsable = "Enter the API key as one line of at most 4096 characters.";
constexpr const char* kKeyNotSaved =
    "Could not save the API key. Unlock your system credential store, then try again; the key was not written to disk.";
constexpr const char* kKeyNotRemoved =
    "Could not remove the API key. Unlock your system credential store, then try again.";

// One store call at a time, with the memory copy changed inside the same turn, so a read
// that began before a write can never put the old key back.
std::mutex& store_turn() {
  static std::mutex turn;
  return turn;
}

std::shared_ptr<SecretStore> key_store(App& app) {
  static std::shared_ptr<SecretStore> desktop_store = make_secret_service_store(kServerKeyAccount);
  return app.config().server_key_store ? app.config().server_key_store : desktop_store;
}

std::string without_surrounding_space(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Sent in a header by the server engine: one line of printable UTF-8 text, so no control
// character of any kind (C0, DEL, C1 such as NEL) and no line or paragraph separator.
bool usable_key(const std::string& key) {
  return !key.empty() && key.size() <= kMaxKeyBytes && count_code_points(key) && is_one_line(key);
}

}  // namespace

std::optional<bool> known_server_key_set(App& app) {
  auto known = app.state().server_key.get();
  if (!known) return std::nullopt;
  return !known->empty();
}

Task<Result<std::string>> read_server_key(App& app) {
  if (auto known = app.state().server_key.get()) co_return *known;
  auto read = [&app]() -> Result<std::string> {
    std::lock_guard turn(store_turn());
    if (auto known = app.state().server_key.get()) return *known;
    auto store = key_store(app);
    if (!store->open()) return fail(kServerKeyUnreadable);
    auto secret = store->read();
    if (!secret && secret.error() != SecretStore::Failure::Missing) return fail(kServerKeyUnreadable);
    std::string key = secret ? std::move(*secret) : std::string();
    // Whoever wrote the store's item, a key that is not one line is never used or kept.
    if (!key.empty() && !usable_key(key)) return fail(kServerKeyNotUsable);
    app.state().server_key.set(key);
    return key;
  };
  auto done = app.runtime().run_blocking(std::move(read));
  co_return co_await std::move(done);
}

Task<Status> set_server_key(App& app, std::string key) {
  const bool removing = key.empty();
  key = without_surrounding_space(key);
  if (!removing && !usable_key(key)) co_return fail(kKeyNotUsable);
  if (!removing) {
    if (Status fits = check_server_key_address(app.state().settings.get(), true); !fits) co_return fits;
  }
  auto change = [&app, key = std::move(key)]() -> Status {
    std::lock_guard turn(store_turn());
    auto store = key_store(app);
    if (key.empty()) {
      if (!store->open()) return fail(kKeyNotRemoved);
      auto removed = store->remove();
      if (!removed && removed.error() != SecretStore::Failure::Missing) return fail(kKeyNotRemoved);
    } else {
      if (!store->open() || !store->write(key)) return fail(kKeyNotSaved);
    }
    app.state().server_key.set(key);
    return {};
  };
  auto changing = app.runtime().run_blocking(std::move(change));
  Status changed = co_await std::move(changing);
  if (!changed) co_return changed;
  app.emit("server-key-state", json(!removing));
  co_return Status{};
}

}  // namespace talvira

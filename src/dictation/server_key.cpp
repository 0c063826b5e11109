#include "dictation/server_key.h"

#include <map>
#include <mutex>

#include "core/url_encoding.h"
#include "secrets/secret_store.h"

namespace talvira {
namespace {

constexpr std::size_t kMaxKeyBytes = 4096;

// What differs between the two keys: their sentences, their event and the address rule.
struct KeyKind {
  const char* entered_not_usable;
  const char* not_saved;
  const char* not_removed;
  const char* stored_not_usable;
  const char* unreadable;
  const char* event;
  Status (*fits_address)(const Settings&, bool key_stored);
};

constexpr KeyKind kServerKey{
    "Enter the API key as one line of at most 4096 characters.",
    "Could not save the API key. Unlock your system credential store, then try again; the key was not written to "
    "disk.",
    "Could not remove the API key. Unlock your system credential store, then try again.",
    kServerKeyNotUsable,
    kServerKeyUnreadable,
    "server-key-state",
    check_server_key_address,
};

constexpr KeyKind kTidyKey{
    "Enter the language model's key as one line of at most 4096 characters.",
    "Could not save the language model's key. Unlock your system credential store, then try again; the key was not "
    "written to disk.",
    "Could not remove the language model's key. Unlock your system credential store, then try again.",
    kTidyKeyNotUsable,
    kTidyKeyUnreadable,
    "tidy-key-state",
    check_tidy_key_address,
};

// Where one key lives: its store, and in `memory` what the store last gave or took
// (nothing until it was asked, "" when it holds none).
struct KeyPlace {
  std::shared_ptr<SecretStore> store;
  Guarded<std::optional<std::string>>& memory;
};

// One store call at a time, with the memory copy changed inside the same turn, so a read
// that began before a write can never put the old key back.
std::mutex& store_turn() {
  static std::mutex turn;
  return turn;
}

KeyPlace server_key_place(App& app) {
  static std::shared_ptr<SecretStore> desktop_store = make_secret_service_store(kServerKeyAccount);
  return {app.config().server_key_store ? app.config().server_key_store : desktop_store, app.state().server_key};
}

// The tidying key of one App: its store (the desktop's unless a test gave one) and its
// memory copy. Lives as long as the process, or until set_tidy_key_store replaces it; the
// calls under way hold it by shared pointer.
struct TidyKeyHome {
  std::shared_ptr<SecretStore> store;
  Guarded<std::optional<std::string>> memory;
};

std::mutex registry_mutex;
std::map<const App*, std::shared_ptr<TidyKeyHome>>& registry() {
  static auto* homes = new std::map<const App*, std::shared_ptr<TidyKeyHome>>();
  return *homes;
}

std::shared_ptr<TidyKeyHome> tidy_key_home(App& app) {
  std::lock_guard lock(registry_mutex);
  auto& home = registry()[&app];
  if (!home) {
    static std::shared_ptr<SecretStore> desktop_store = make_secret_service_store(kTidyKeyAccount);
    home = std::make_shared<TidyKeyHome>();
    home->store = desktop_store;
  }
  return home;
}

std::string without_surrounding_space(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Sent in a header: one line of printable UTF-8 text, so no control character of any kind
// (C0, DEL, C1 such as NEL) and no line or paragraph separator.
bool usable_key(const std::string& key) {
  return !key.empty() && key.size() <= kMaxKeyBytes && count_code_points(key) && is_one_line(key);
}

std::optional<bool> known_key_set(const KeyPlace& place) {
  auto known = place.memory.get();
  if (!known) return std::nullopt;
  return !known->empty();
}

// `keep_alive` holds whatever owns the place's memory until the blocking call is done.
Task<Result<std::string>> read_key(App& app, KeyPlace place, const KeyKind& kind, std::shared_ptr<void> keep_alive) {
  if (auto known = place.memory.get()) co_return *known;
  auto read = [place, &kind, keep_alive]() -> Result<std::string> {
    std::lock_guard turn(store_turn());
    if (auto known = place.memory.get()) return *known;
    if (!place.store->open()) return fail(kind.unreadable);
    auto secret = place.store->read();
    if (!secret && secret.error() != SecretStore::Failure::Missing) return fail(kind.unreadable);
    std::string key = secret ? std::move(*secret) : std::string();
    // Whoever wrote the store's item, a key that is not one line is never used or kept.
    if (!key.empty() && !usable_key(key)) return fail(kind.stored_not_usable);
    place.memory.set(key);
    return key;
  };
  auto done = app.runtime().run_blocking(std::move(read));
  co_return co_await std::move(done);
}

Task<Status> set_key(App& app, KeyPlace place, const KeyKind& kind, std::string key, std::shared_ptr<void> keep_alive) {
  const bool removing = key.empty();
  key = without_surrounding_space(key);
  if (!removing && !usable_key(key)) co_return fail(kind.entered_not_usable);
  if (!removing) {
    if (Status fits = kind.fits_address(app.state().settings.get(), true); !fits) co_return fits;
  }
  auto change = [place, &kind, key = std::move(key), keep_alive]() -> Status {
    std::lock_guard turn(store_turn());
    if (key.empty()) {
      if (!place.store->open()) return fail(kind.not_removed);
      auto removed = place.store->remove();
      if (!removed && removed.error() != SecretStore::Failure::Missing) return fail(kind.not_removed);
    } else {
      if (!place.store->open() || !place.store->write(key)) return fail(kind.not_saved);
    }
    place.memory.set(key);
    return {};
  };
  auto changing = app.runtime().run_blocking(std::move(change));
  Status changed = co_await std::move(changing);
  if (!changed) co_return changed;
  app.emit(kind.event, json(!removing));
  co_return Status{};
}

KeyPlace tidy_key_place(const std::shared_ptr<TidyKeyHome>& home) { return {home->store, home->memory}; }

}  // namespace

std::optional<bool> known_server_key_set(App& app) { return known_key_set(server_key_place(app)); }

Task<Result<std::string>> read_server_key(App& app) {
  return read_key(app, server_key_place(app), kServerKey, nullptr);
}

Task<Status> set_server_key(App& app, std::string key) {
  return set_key(app, server_key_place(app), kServerKey, std::move(key), nullptr);
}

std::optional<bool> known_tidy_key_set(App& app) { return known_key_set(tidy_key_place(tidy_key_home(app))); }

Task<Result<std::string>> read_tidy_key(App& app) {
  auto home = tidy_key_home(app);
  return read_key(app, tidy_key_place(home), kTidyKey, home);
}

Task<Status> set_tidy_key(App& app, std::string key) {
  auto home = tidy_key_home(app);
  return set_key(app, tidy_key_place(home), kTidyKey, std::move(key), home);
}

Task<void> tell_tidy_key_state(App& app) {
  (void)co_await read_tidy_key(app);
  // What is known now, not what the read found: a key set meanwhile has told already.
  if (auto known = known_tidy_key_set(app)) app.emit("tidy-key-state", json(*known));
}

void set_tidy_key_store(App& app, std::shared_ptr<SecretStore> store) {
  std::lock_guard lock(registry_mutex);
  if (!store) {
    registry().erase(&app);
    return;
  }
  auto home = std::make_shared<TidyKeyHome>();
  home->store = std::move(store);
  registry()[&app] = std::move(home);
}

}  // namespace talvira

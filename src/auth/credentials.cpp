#include "auth/credentials.h"

namespace talvira {

Result<std::string> credential_json(const Credential& credential) {
  try {
    json value = json::object();
    value["client_id"] = credential.client_id;
    value["refresh_token"] = credential.refresh_token;
    // Strict: text that is not valid UTF-8 cannot be written.
    return value.dump();
  } catch (const std::exception&) {
    return fail("Could not save sign-in.");
  }
}

std::optional<Credential> parse_credential(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto client = value->find("client_id");
  auto refresh = value->find("refresh_token");
  if (client == value->end() || refresh == value->end() || !client->is_string() || !refresh->is_string())
    return std::nullopt;
  return Credential{client->get<std::string>(), refresh->get<std::string>()};
}

// Any name but "local" gets the hosted account name, an empty or unknown one included.
const char* credential_account(std::string_view service) { return service == "local" ? "local-service" : "account"; }

Result<std::shared_ptr<SecretStore>> credential_entry(App& app, std::string_view service) {
  // Both stores are made on the first call and shared by later ones; C++ runs each initialiser
  // once even when two threads arrive together.
  static std::shared_ptr<SecretStore> hosted_store = make_secret_service_store(credential_account("talvira"));
  static std::shared_ptr<SecretStore> local_store = make_secret_service_store(credential_account("local"));
  const bool local = service == "local";
  std::shared_ptr<SecretStore> configured = local ? app.config().local_secret_store : app.config().secret_store;
  // A store set in the configuration wins over the built-in one for the same service.
  std::shared_ptr<SecretStore> store = configured ? configured : local ? local_store : hosted_store;
  if (!store->open()) return fail(kStoreUnavailable);
  return store;
}

Result<std::shared_ptr<SecretStore>> credential_entry(App& app) {
  // Before the app state exists there are no settings to read, so the hosted service is taken.
  return credential_entry(app, app.has_state() ? app.state().settings.get().service : "talvira");
}

Task<Status> save_credential(App& app, std::string service, Credential credential) {
  auto text = credential_json(credential);
  if (!text) co_return fail(text.error());
  // Named rather than written inside the co_await: g++ 12 destroys lambda temporaries of
  // a co_await expression twice.
  auto write = [&app, service = std::move(service), secret = std::move(*text)]() -> Status {
    auto store = credential_entry(app, service);
    if (!store) return fail(store.error());
    if (!(*store)->write(secret))
      return fail(
          "Could not save your sign-in. Unlock your system credential store; no credentials were written to disk.");
    return {};
  };
  auto written = app.runtime().run_blocking(std::move(write));
  co_return co_await std::move(written);
}

}  // namespace talvira

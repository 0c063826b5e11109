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

Result<std::shared_ptr<SecretStore>> credential_entry(App& app) {
  static std::shared_ptr<SecretStore> desktop_store = make_secret_service_store();
  std::shared_ptr<SecretStore> store = app.config().secret_store ? app.config().secret_store : desktop_store;
  if (!store->open()) return fail(kStoreUnavailable);
  return store;
}

Task<Status> save_credential(App& app, Credential credential) {
  auto text = credential_json(credential);
  if (!text) co_return fail(text.error());
  // Named rather than written inside the co_await: g++ 12 destroys lambda temporaries of
  // a co_await expression twice.
  auto write = [&app, secret = std::move(*text)]() -> Status {
    auto store = credential_entry(app);
    if (!store) return fail(store.error());
    if (!(*store)->write(secret))
      return fail("Could not save your sign-in. Unlock your system credential store; no credentials were written to disk.");
    return {};
  };
  auto written = app.runtime().run_blocking(std::move(write));
  co_return co_await std::move(written);
}

}  // namespace talvira

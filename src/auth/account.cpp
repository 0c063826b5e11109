#include "auth/account.h"

#include <boost/asio/steady_timer.hpp>

#include "auth/credentials.h"
#include "auth/local_service.h"
#include "auth/pairing.h"
#include "auth/quota.h"
#include "spine/presentation.h"
#include "spine/service_client.h"
#include "telemetry/telemetry.h"

namespace talvira {
namespace {

json account_object(App& app, bool connected, const std::optional<std::string>& error) {
  AppState& s = app.state();
  auto quota = s.quota.get();
  json out = json::object();
  out["connected"] = connected;
  out["connecting"] = s.connecting.load();
  out["error"] = error ? json(*error) : json(nullptr);
  out["quota"] = quota ? *quota : json(nullptr);
  return out;
}

constexpr auto kQuotaRefreshPeriod = std::chrono::seconds(1800);

}  // namespace

Task<json> account_state(App& app) {
  bool connected;
  {
    auto guard = co_await app.state().auth_lock.lock();
    connected = app.state().auth_session.has_value();
  }
  co_return account_object(app, connected, app.state().account_error.get());
}

void emit_account_state(App& app, const std::optional<std::string>& error) {
  AppState& s = app.state();
  s.account_error.set(error);
  bool connected = true;  // a refresh or a store call under way counts as connected
  if (auto guard = s.auth_lock.try_lock()) connected = s.auth_session.has_value();
  app.emit("account-state", account_object(app, connected, error));
}

namespace {

// Shown when a switch has just taken the session out of memory: no sign-in, even while a
// waiting caller holds the lock next; the restore that follows shows the new service's.
void emit_signed_out(App& app) {
  app.state().account_error.set(std::nullopt);
  app.emit("account-state", account_object(app, false, std::nullopt));
}

// Reads the chosen service's stored sign-in into memory and shows the outcome: the steps of
// the start-up restore, and of a switch to the other service.
Task<void> restore_stored_sign_in(App& app) {
  enum class Stored { Nothing, Found, Unreadable, Invalid, Unavailable };
  struct Read {
    Stored kind = Stored::Nothing;
    Credential credential;
  };
  const std::string service = chosen_service(app).service;
  auto read_store = [&app, service]() -> Read {
    auto store = credential_entry(app, service);
    if (!store) return {Stored::Unavailable, {}};
    auto secret = (*store)->read();
    if (!secret) {
      if (secret.error() == SecretStore::Failure::Missing) return {Stored::Nothing, {}};
      return {Stored::Unreadable, {}};
    }
    auto credential = parse_credential(*secret);
    if (!credential) return {Stored::Invalid, {}};  // left in the store untouched
    return {Stored::Found, std::move(*credential)};
  };
  auto reading = app.runtime().run_blocking(std::move(read_store));
  Read read = co_await std::move(reading);

  std::optional<std::string> outcome;
  if (service == "local" && (read.kind == Stored::Nothing || read.kind == Stored::Invalid)) {
    // This computer needs no browser: it is connected as soon as it is chosen.
    Status connected = co_await connect_this_computer(app);
    if (!connected) outcome = connected.error();
    if (!outcome) report_event(app, "app_connected");
    emit_account_state(app, outcome);
    co_return;
  }
  switch (read.kind) {
    case Stored::Unavailable:
      outcome = kStoreUnavailable;
      break;
    case Stored::Unreadable:
      outcome = "Unlock your system credential store to restore your sign-in.";
      break;
    case Stored::Invalid:
      outcome = "Please sign in to reconnect this computer.";
      break;
    case Stored::Nothing:
      break;
    case Stored::Found: {
      {
        auto guard = co_await app.state().auth_lock.lock();
        AuthSession session;
        session.service = service;
        session.client_id = std::move(read.credential.client_id);
        session.refresh_token = std::move(read.credential.refresh_token);
        session.expires_at = std::chrono::steady_clock::now();  // the first use refreshes
        app.state().auth_session = std::move(session);
      }
      // The local service is started when nothing listens yet; the session is kept either
      // way, as for a service that cannot be reached.
      if (service == "local") {
        auto started = co_await ensure_local_service(app);
        if (!started) {
          outcome = started.error();
          break;
        }
      }
      // A failure keeps the session: the computer stays connected and shows the message.
      auto quota = co_await fetch_quota(app);
      if (!quota) outcome = quota.error();
      break;
    }
  }
  if (!outcome) report_event(app, "app_connected");
  emit_account_state(app, outcome);
}

}  // namespace

Task<void> restore_sign_in(App& app, std::function<void()> restored) {
  co_await restore_stored_sign_in(app);
  if (restored) restored();

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kQuotaRefreshPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    (void)co_await fetch_quota(app);
  }
}

Task<void> switch_service_sign_in(App& app) {
  AppState& s = app.state();
  {
    // Waits for a refresh under way, so its rotated token is stored under its own service.
    auto guard = co_await s.auth_lock.lock();
    s.auth_session.reset();
  }
  s.quota.set(std::nullopt);
  emit_signed_out(app);
  co_await restore_stored_sign_in(app);
}

Task<Status> sign_out(App& app, SignOutDictation dictation) {
  AppState& s = app.state();
  if (dictation.cancel) dictation.cancel();
  std::string service = chosen_service(app).service;
  {
    auto guard = co_await s.auth_lock.lock();
    std::optional<AuthSession> session = std::exchange(s.auth_session, std::nullopt);
    if (session) {
      service = session->service;
      // Held during the revoke; its outcome (failure, error status, body) is ignored.
      HttpRequest request;
      request.method = "POST";
      request.url = service_url(service_addresses(app.config(), service), "/desktop/oauth/revoke");
      request.body = json{{"client_id", session->client_id}, {"token", session->refresh_token}};
      (void)co_await http_client().send(std::move(request));
    }
  }
  auto remove_item = [&app, service]() -> Status {
    auto store = credential_entry(app, service);
    if (!store) return fail(store.error());
    auto gone = (*store)->remove();
    if (!gone && gone.error() != SecretStore::Failure::Missing)
      return fail("Could not remove the saved sign-in. Unlock your credential store and try again.");
    return {};
  };
  auto removing = app.runtime().run_blocking(std::move(remove_item));
  Status removed = co_await std::move(removing);
  if (!removed) co_return removed;

  s.quota.set(std::nullopt);
  emit_account_state(app, std::nullopt);
  // The unfinished result belongs to the account that is going away.
  s.last_result.set(std::nullopt);
  if (dictation.forget_result) dictation.forget_result();
  co_return Status{};
}

Task<Result<json>> refresh_quota(App& app) { co_return co_await fetch_quota(app); }

}  // namespace talvira

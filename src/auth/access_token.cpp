#include "auth/access_token.h"

#include <cmath>

#include "auth/credentials.h"
#include "auth/local_service.h"
#include "auth/pairing.h"
#include "spine/service_client.h"

namespace talvira {

Result<AuthSession> parse_token_response(const std::string& client_id, const json& response) {
  if (!response.is_object()) return fail("Sign-in returned an invalid credential.");
  auto refresh = response.find("refresh_token");
  auto access = response.find("access_token");
  if (refresh == response.end() || !refresh->is_string() || access == response.end() || !access->is_string())
    return fail("Sign-in returned an invalid credential.");

  // A minute is kept in hand so a token never expires on its way to the service.
  std::int64_t lifetime = 3540;
  if (auto expires = response.find("expires_in"); expires != response.end()) {
    if (expires->is_number_unsigned()) {
      auto seconds = expires->get<std::uint64_t>();
      lifetime =
          seconds > 60 ? static_cast<std::int64_t>(std::min<std::uint64_t>(seconds - 60, 100ull * 365 * 24 * 3600)) : 0;
    } else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0) {
      lifetime = std::max<std::int64_t>(expires->get<std::int64_t>() - 60, 0);
    } else if (expires->is_number_float()) {
      // 30.0 is a whole number written as a float; 30.5 is fractional.
      double seconds = expires->get<double>();
      if (seconds >= 0 && seconds == std::floor(seconds) && seconds < 100.0 * 365 * 24 * 3600)
        lifetime = std::max<std::int64_t>(static_cast<std::int64_t>(seconds) - 60, 0);
    }
  }
  AuthSession session;
  session.client_id = client_id;
  session.refresh_token = refresh->get<std::string>();
  session.access_token = access->get<std::string>();
  session.expires_at = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  return session;
}

Task<Result<std::string>> get_access_token(App& app) {
  AppState& s = app.state();
  // Held to the end, across the refresh request and the store write: concurrent callers
  // wait here and then find the fresh token.
  auto guard = co_await s.auth_lock.lock();
  if (!s.auth_session) co_return fail("Sign in to connect this computer.");
  if (std::chrono::steady_clock::now() < s.auth_session->expires_at) co_return s.auth_session->access_token;

  const AuthSession current = *s.auth_session;
  const ServiceAddresses service = service_addresses(app.config(), current.service);
  HttpRequest request;
  request.method = "POST";
  request.url = service_url(service, "/desktop/oauth/token");
  request.body = json{{"client_id", current.client_id},
                      {"grant_type", "refresh_token"},
                      {"refresh_token", current.refresh_token},
                      {"resource", token_resource(service)}};
  HttpRequest again = request;
  HttpResponse response = co_await http_client().send(std::move(request));
  if (!response.sent() && current.service == "local" && !response.refused_loopback_port) {
    // The service on this computer may have ended since the sign-in (a crash, a new login
    // session): it is started again and asked once more.
    auto starting = ensure_local_service(app);
    if (Status started = co_await std::move(starting); !started) co_return fail(started.error());
    response = co_await http_client().send(std::move(again));
  }
  if (!response.sent()) co_return fail(unanswered_sentence(response));
  if (current.service == "local" && (response.status == 400 || response.status == 401)) {
    // The service on this computer no longer knows this sign-in (its folder was removed, or
    // the sign-in revoked): the app pairs again with the secret instead of asking the user.
    auto pairing = pair_with_local_service(app);
    Result<AuthSession> paired = co_await std::move(pairing);
    if (!paired) co_return fail(paired.error());
    s.auth_session = std::move(*paired);
    co_return s.auth_session->access_token;
  }
  auto value = read_service_json(response);
  if (!value) co_return fail(value.error());
  auto fresh = parse_token_response(current.client_id, *value);
  if (!fresh) co_return fail(fresh.error());
  fresh->service = current.service;
  // The rotated refresh token is stored before it is used; if the store refuses it the
  // old session stays, and the next call refreshes again with the old token.
  // The call and the co_await are separate statements: g++ 12 destroys by-value
  // temporaries of a co_await expression twice.
  auto saving = save_credential(app, current.service, Credential{fresh->client_id, fresh->refresh_token});
  if (Status saved = co_await std::move(saving); !saved) co_return fail(saved.error());
  s.auth_session = *fresh;
  co_return fresh->access_token;
}

}  // namespace talvira

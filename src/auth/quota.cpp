/*
 * Turns an access token into a fresh quota: the token authorizes one GET, and its JSON answer goes
 * to the app state and to the caller.
 */
#include "auth/quota.h"

#include "auth/access_token.h"
#include "auth/account.h"
#include "spine/service_client.h"

namespace talvira {

Task<Result<json>> fetch_quota(App& app) {
  // The sign-in mutex is released before the quota request is sent.
  auto token = co_await get_access_token(app);
  if (!token) co_return fail(token.error());
  HttpRequest request;
  request.method = "GET";
  request.url = service_url(app, "/desktop/quota");
  request.bearer = std::move(*token);
  HttpResponse response = co_await http_client().send(std::move(request));
  if (!response.sent()) co_return fail(unanswered_sentence(response));
  auto value = read_service_json(response);
  if (!value) co_return fail(value.error());
  // Set before the account state is sent, so that a reader of that event finds the new quota.
  app.state().quota.set(*value);
  emit_account_state(app, std::nullopt);
  co_return std::move(*value);
}

}  // namespace talvira

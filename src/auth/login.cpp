#include "auth/login.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

#include "auth/access_token.h"
#include "auth/account.h"
#include "auth/callback_server.h"
#include "auth/credentials.h"
#include "auth/pairing.h"
#include "auth/quota.h"
#include "core/crypto.h"
#include "core/url_encoding.h"
#include "spine/identity.h"
#include "spine/presentation.h"
#include "spine/service_client.h"
#include "telemetry/telemetry.h"

namespace talvira {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kCallbackLimit = std::chrono::seconds(600);

// Runs `fn` on the main thread (the URL opener is a desktop call) and resumes the
// awaiting coroutine on its own executor with the result.
struct RunOnMain {
  App* app;
  std::function<Status()> fn;

  template <class Handler>
  void operator()(Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    app->post_to_main([executor, fn = std::move(fn), shared] {
      Status result = fail("Could not open your browser. Check your default browser setting.");
      try {
        result = fn();
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the sentence above stands
      }
      asio::post(executor, [shared, result] { (std::move(*shared))(result); });
    });
  }
};

Task<Status> on_main(App& app, std::function<Status()> fn) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(RunOnMain{&app, std::move(fn)},
                                                                           asio::use_awaitable);
}

// Every step of the sign-in up to the quota; the first failure is its sentence.
Task<Status> sign_in_steps(App& app) {
  auto executor = co_await asio::this_coro::executor;
  // The whole sign-in talks to the service chosen when it began.
  const ServiceAddresses service = chosen_service(app);
  if (service.service == "local") {
    // This computer's service knows its own user by the secret in its folder: no browser.
    co_return co_await connect_this_computer(app);
  }

  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("Could not open a local login callback. Check your firewall.");
  tcp::endpoint local = listener.local_endpoint(ec);
  if (ec || !(local.address().is_v4() || local.address().is_v6())) co_return fail("Could not open login.");
  const std::string port = std::to_string(local.port());
  const std::string listener_address = local.address().to_string() + ":" + port;
  const std::string redirect_uri = "http://127.0.0.1:" + port + "/callback";

  HttpRequest registration;
  registration.method = "POST";
  registration.url = service_url(service, "/desktop/oauth/register");
  registration.body = json{{"client_name", std::string("Talvira Desktop \u00B7 ") + identity::kPlatform},
                           {"redirect_uris", json::array({redirect_uri})},
                           {"token_endpoint_auth_method", "none"}};
  HttpResponse registered = co_await http_client().send(std::move(registration));
  if (!registered.sent()) co_return fail("Could not reach the sign-in service.");
  auto client = read_service_json(registered);
  if (!client) co_return fail(client.error());
  if (!client->is_object() || !client->contains("client_id") || !(*client)["client_id"].is_string())
    co_return fail("Could not register this computer.");
  const std::string client_id = (*client)["client_id"].get<std::string>();

  Pkce pkce;
  try {
    pkce = make_pkce();
  } catch (const std::exception&) {
    co_return fail("Could not open login.");
  }
  const std::string url = authorization_url(service, client_id, redirect_uri, pkce);

  asio::steady_timer limit(executor, kCallbackLimit);  // counted from opening the browser
  // Calls and co_awaits are separate statements: g++ 12 destroys by-value temporaries of
  // a co_await expression twice.
  auto opening = on_main(app, [&app, url] { return app.shell().open_url(url); });
  Status opened = co_await std::move(opening);
  if (!opened) co_return fail("Could not open your browser. Check your default browser setting.");

  const CallbackExpectation expected{listener_address, pkce.state, service.api_base_url};
  auto waited =
      co_await (wait_for_callback(listener, expected) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (waited.index() == 1) co_return fail("Sign-in timed out. Start again from the app.");
  Result<std::string> code = std::move(std::get<0>(waited));
  if (!code) co_return fail(code.error());

  HttpRequest exchange;
  exchange.method = "POST";
  exchange.url = service_url(service, "/desktop/oauth/token");
  exchange.body = json{{"client_id", client_id},         {"code", *code},
                       {"code_verifier", pkce.verifier}, {"grant_type", "authorization_code"},
                       {"redirect_uri", redirect_uri},   {"resource", token_resource(service)}};
  HttpResponse exchanged = co_await http_client().send(std::move(exchange));
  if (!exchanged.sent()) co_return fail("Sign-in could not finish. Please start again.");
  auto tokens = read_service_json(exchanged);
  if (!tokens) co_return fail(tokens.error());
  auto session = parse_token_response(client_id, *tokens);
  if (!session) co_return fail(session.error());
  session->service = service.service;
  auto saving = save_credential(app, service.service, Credential{client_id, session->refresh_token});
  if (Status saved = co_await std::move(saving); !saved) co_return fail(saved.error());

  {
    auto guard = co_await app.state().auth_lock.lock();
    app.state().auth_session = std::move(*session);
  }
  // Connected from here on, even if the quota cannot be read.
  auto quota = co_await fetch_quota(app);
  if (!quota) co_return fail(quota.error());
  co_return Status{};
}

}  // namespace

Pkce make_pkce() {
  Pkce p;
  // The state and the verifier are drawn separately because the state travels in the browser's
  // address while the verifier must not: the browser sees only its hash, and the verifier itself
  // goes out in the token exchange.
  p.state = random_token();
  p.verifier = random_token() + random_token();
  p.challenge = base64url(sha256(p.verifier));
  return p;
}

std::string authorization_url(const ServiceAddresses& service, const std::string& client_id,
                              const std::string& redirect_uri, const Pkce& pkce) {
  const std::pair<const char*, std::string> params[] = {
      {"client_id", client_id},
      {"redirect_uri", redirect_uri},
      {"state", pkce.state},
      {"response_type", "code"},
      {"scope", "dictation"},
      {"code_challenge_method", "S256"},
      {"code_challenge", pkce.challenge},
      {"resource", token_resource(service)},
  };
  std::string url = service.sign_in_base_url + "/desktop/oauth/authorize";
  // The first parameter follows '?', the later ones '&'. Names and values are both encoded, so a
  // redirect address with ':' and '/' stays one value.
  char separator = '?';
  for (const auto& [name, value] : params) {
    url += separator;
    url += form_encode(name);
    url += '=';
    url += form_encode(value);
    separator = '&';
  }
  return url;
}

Task<void> run_login(App& app) {
  Status outcome = fail("Sign-in could not finish. Please start again.");
  try {
    outcome = co_await sign_in_steps(app);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the sentence above stands
  }
  if (outcome) {
    report_event(app, "app_connected");
    app.post_to_main([&app] { show_main_window(app); });
  }
  app.state().connecting.store(false);
  emit_account_state(app, outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
}

Status start_login(App& app) {
  // exchange sets the flag and returns its old value in one step, so of two calls at the same
  // moment only one goes on. From here run_login has to clear it, or later sign-ins would be
  // refused.
  if (app.state().connecting.exchange(true)) return fail("Finish signing in in your browser first.");
  emit_account_state(app, std::nullopt);
  app.spawn(run_login(app));
  return {};
}

}  // namespace talvira

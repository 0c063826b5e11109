/*
 * Runs whole browser sign-ins against the fixture's account service, with curl playing the
 * browser. A test invokes start_login, takes the URL the fake shell was asked to open, and fetches
 * it so that the redirect reaches the app's loopback callback. The outcome is read from the last
 * account-state event, from the requests the service recorded and from the credential store. The
 * service script, its routes and the store are shared with the running app, so a test changes them
 * before the step that uses them.
 */
#include "auth/login.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <fstream>

#include "account_fixture.h"
#include "core/crypto.h"
#include "core/trusted_roots.h"

namespace talvira {
namespace {

using local_service::Request;
using local_service::Response;
using testing::AccountFixture;
using testing::eventually;

// Plays the browser: fetches the authorization URL with curl (trusting the same roots as
// the app) and follows the redirect to the loopback callback. Returns the final page.
std::string browse(const std::string& url, const std::filesystem::path& roots) {
  // -L is what carries curl from the authorization page on to the callback. The single quotes keep
  // the shell from splitting the command at each & of the query, so neither the path nor the URL
  // may hold a single quote.
  std::string command = "curl -sS -L --max-time 20 --cacert '" + roots.string() + "' '" + url + "'";
  std::string page;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) page.append(buffer, n);
    // The exit status is dropped and callers judge by the page alone. A refused connection gives
    // an empty string, because curl's error text goes to stderr, which the pipe does not carry.
    pclose(pipe);
  }
  return page;
}

class LoginTest : public AccountFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h->setup());
    // Setup reports an account state of its own. It has to arrive before the events are cleared,
    // or it could later pass for the first state of a sign-in.
    ASSERT_TRUE(eventually([&] { return !h->shell.events_named("account-state").empty(); }));
    h->shell.clear_events();
    roots = h->config_home / "roots.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl reads it.
    std::ofstream(roots) << trusted_roots_pem();
  }

  // Starts a sign-in and returns the URL the browser was sent to.
  std::string start() {
    auto started = h->invoke("start_login");
    // A check that does not return, since the fatal ASSERT macros work only in functions returning
    // void.
    EXPECT_TRUE(started) << (started ? "" : started.error());
    // Any opened URL ends this wait, so the helper fits the first sign-in of a test. The table
    // test below compares counts instead.
    EXPECT_TRUE(eventually([&] { return !h->shell.opened_urls().empty(); }));
    auto urls = h->shell.opened_urls();
    return urls.empty() ? "" : urls.back();
  }

  // The account state the sign-in ended with. The sign-in clears its flag before it emits
  // that state, so the wait is for the event itself, not for the flag.
  json final_account() {
    json last;
    EXPECT_TRUE(eventually(
        [&] {
          h->shell.drain_main();
          auto events = h->shell.events_named("account-state");
          if (events.empty()) return false;
          // Kept outside the lambda so that a timeout prints the last state seen. Only the newest
          // event counts: while it still says connecting, the polling goes on.
          last = events.back().payload;
          return last["connecting"] == false;
        },
        std::chrono::seconds(30)))
        << last.dump();
    return last;
  }

  std::filesystem::path roots;
};

TEST_F(LoginTest, ACompleteSignInStoresTheCredentialAndShowsTheQuota) {
  // Hidden first, so that the visible and focused checks at the end show that the sign-in brought
  // the window forward.
  h->shell.with_window("main", [](testing::FakeWindow& w) { w.visible = false; });
  std::string url = start();
  auto starting = h->shell.events_named("account-state");
  ASSERT_FALSE(starting.empty());
  // Comparing the whole text also fails on an additional key, which checks on single fields would
  // miss.
  EXPECT_EQ(starting[0].payload.dump(), R"({"connected":false,"connecting":true,"error":null,"quota":null})");

  // The registration and the authorization URL with its parameters in order.
  auto registrations = requests_to("/desktop/oauth/register");
  ASSERT_EQ(registrations.size(), 1u);
  auto registration = json::parse(registrations[0].body);
  std::string redirect = registration["redirect_uris"][0];
  EXPECT_EQ(registration["client_name"], "Talvira Desktop \u00B7 linux");
  EXPECT_EQ(registration["token_endpoint_auth_method"], "none");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  EXPECT_TRUE(redirect.ends_with("/callback"));
  auto parsed = boost::urls::parse_absolute_uri(url);
  ASSERT_TRUE(parsed) << url;
  EXPECT_EQ(std::string(parsed->encoded_path()), "/desktop/oauth/authorize");
  std::vector<std::string> names;
  std::map<std::string, std::string> params;
  // The vector keeps the order of the query, which the map loses by sorting its keys.
  for (auto p : parsed->params()) names.push_back(p.key), params[p.key] = p.value;
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "redirect_uri", "state", "response_type", "scope",
                                             "code_challenge_method", "code_challenge", "resource"}));
  EXPECT_EQ(params["redirect_uri"], redirect);
  EXPECT_EQ(params["state"].size(), 43u);
  // The challenge is a SHA-256 digest in unpadded base64url: 32 bytes are 256 bits, and at 6 bits
  // a character that takes 43 characters.
  EXPECT_EQ(params["code_challenge"].size(), 43u);
  EXPECT_EQ(params["resource"], service.base_url() + "/desktop");

  std::string page = browse(url, roots);
  EXPECT_NE(page.find("You're connected."), std::string::npos) << page;

  json account = final_account();
  EXPECT_EQ(account["connected"], true);
  EXPECT_EQ(account["connecting"], false);
  EXPECT_EQ(account["error"], nullptr);
  EXPECT_EQ(account["quota"], script.quota);

  // The code exchange proves the verifier matches the challenge (the service checks it).
  auto exchanges = requests_to("/desktop/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  auto exchange = json::parse(exchanges[0].body);
  EXPECT_EQ(exchange["grant_type"], "authorization_code");
  EXPECT_EQ(exchange["code_verifier"].get<std::string>().size(), 86u);
  EXPECT_EQ(base64url(sha256(exchange["code_verifier"].get<std::string>())), params["code_challenge"]);

  auto stored = parse_credential(store->secret.value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->client_id, params["client_id"]);
  EXPECT_TRUE(script.holds_refresh_token(stored->refresh_token));
  // The event may reach the service after the final account state was emitted, so it is waited for
  // rather than read at once.
  ASSERT_TRUE(eventually([&] { return requests_to("/desktop/events").size() == 1; }));
  EXPECT_EQ(json::parse(requests_to("/desktop/events")[0].body)["event"], "app_connected");
  auto main = h->shell.windows_snapshot()["main"];
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);

  // After the sign-in the redirect URI answers nothing.
  EXPECT_EQ(browse(redirect + "?code=x", roots), "");
}

TEST_F(LoginTest, ASecondStartWhileOneRunsIsRefused) {
  // Nobody fetches the URL yet, so this sign-in stays open, waiting for its callback, while the
  // second one is tried.
  start();
  auto second = h->invoke("start_login");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Finish signing in in your browser first.");
  // Still one registration: the second start was refused before it sent anything to the service.
  EXPECT_EQ(requests_to("/desktop/oauth/register").size(), 1u);
  // Set before the URL is fetched, as the service decides at that moment. The first sign-in is
  // still alive after the refusal and ends through its own callback.
  script.change([](auto& s) { s.authorize_error = "access_denied"; });
  std::string page = browse(h->shell.opened_urls().back(), roots);
  EXPECT_NE(page.find("Sign-in cancelled"), std::string::npos);
  json account = final_account();
  EXPECT_EQ(account["connected"], false);
  EXPECT_EQ(account["error"], "Sign-in was cancelled. You can try again at any time.");
  EXPECT_FALSE(store->secret.has_value());
}

TEST_F(LoginTest, FailingStepsEndWithTheirSentence) {
  // One failing step: prepare breaks it, browse says whether the sign-in gets as far as needing
  // the browser, and connected is the state expected beside the error.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool browse;
    const char* error;
    bool connected;
  };
  auto route = [&](const char* method, const char* path, Response r) {
    // The handler holds its own copy of the response, because it runs long after this helper has
    // returned.
    service.route(method, path, [r](const Request&) { return r; });
  };
  Response closed;
  closed.raw = "";
  const Case cases[] = {
      {"register-unreachable", [&] { route("POST", "/desktop/oauth/register", closed); }, false,
       "Could not reach the sign-in service.", false},
      {"register-no-client",
       [&] {
         // The status reports success, so it is the missing client id that fails the registration.
         route("POST", "/desktop/oauth/register", Response{201, "application/json", "{}"});
       },
       false, "Could not register this computer.", false},
      {"register-error",
       [&] {
         route("POST", "/desktop/oauth/register",
               Response{400, "application/json", R"({"error":"Registration is closed."})"});
       },
       false, "Registration is closed.", false},
      {"exchange-unreachable", [&] { route("POST", "/desktop/oauth/token", closed); }, true,
       "Sign-in could not finish. Please start again.", false},
      {"exchange-invalid",
       [&] {
         // An access token without a refresh token is not enough to make a credential.
         route("POST", "/desktop/oauth/token", Response{200, "application/json", R"({"access_token":"a"})"});
       },
       true, "Sign-in returned an invalid credential.", false},
      {"store-refuses", [&] { store->refuse_writes = true; }, true,
       "Could not save your sign-in. Unlock your system credential store; no credentials were written to disk.", false},
      {"quota-fails",
       [&] {
         // The quota is fetched after the credential is saved, so this case ends connected and
         // with an error at once.
         route("GET", "/desktop/quota",
               Response{503, "application/json", R"({"error_description":"Quota is resting."})"});
       },
       true, "Quota is resting.", true},
      // Last: the shell keeps failing from here on.
      {"browser", [&] { h->shell.fail_operation("open_url"); }, false,
       "Could not open your browser. Check your default browser setting.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the standard routes back over those the previous case replaced, so that only this
    // case's step fails.
    local_service::install_account_routes(service, script);
    store->refuse_writes = false;
    c.prepare();
    // Otherwise final_account could take the closing state of the previous case for this one's.
    h->shell.clear_events();
    h->shell.with_window("main", [](testing::FakeWindow& w) { w.visible = false, w.focused = false; });
    // Counted before the start: with two URLs opened so far, the wait below ends at the third and
    // not at one left from an earlier case.
    std::size_t opened = h->shell.opened_urls().size();
    // The start itself succeeds in every case; the failure arrives later, in the account state.
    ASSERT_TRUE(h->invoke("start_login"));
    if (c.browse) {
      ASSERT_TRUE(eventually([&] { return h->shell.opened_urls().size() > opened; }));
      browse(h->shell.opened_urls().back(), roots);
    }
    json account = final_account();
    EXPECT_EQ(account["error"], c.error);
    EXPECT_EQ(account["connected"], c.connected);
    EXPECT_EQ(account["connecting"], false);
    EXPECT_FALSE(h->shell.windows_snapshot()["main"].visible) << "the main window only comes forward after success";
    ASSERT_TRUE(h->invoke("sign_out"));  // the next case starts signed out
  }
}

}  // namespace
}  // namespace talvira

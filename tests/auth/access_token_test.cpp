/*
 * Checks how a token answer becomes a session and how get_access_token keeps that session fresh,
 * against a scripted token service and a fake credential store. The first two tests call
 * parse_token_response directly. The fixture tests plant a credential with set_session where one
 * is needed, run the coroutine through run_task, and then look at the result, the requests the
 * service received, the session in memory and the store. A refresh replaces the refresh token too,
 * so much depends on which of the two tokens is sent or kept.
 */
#include "auth/access_token.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "account_fixture.h"
#include "auth/quota.h"

namespace talvira {
namespace {

using testing::AccountFixture;
using testing::run_task;
using namespace std::chrono;

TEST(ParseTokenResponse, LifetimeRules) {
  struct Case {
    json expires_in;  // null: absent
    seconds lifetime;
  };
  // The lifetime is the stated one less 60 seconds, but not below zero: 61 gives 1, and 30 gives
  // 0. A negative number, a fraction, an array, a boolean or an absent field counts as 3600 and
  // gives 3540, while 120.0 is whole and gives 60.
  const Case cases[] = {
      {3600, seconds(3540)},
      {30, seconds(0)},
      {60, seconds(0)},
      {61, seconds(1)},
      {0, seconds(0)},
      {"3600", seconds(3540)},
      {-5, seconds(3540)},
      {12.5, seconds(3540)},
      {120.0, seconds(60)},
      {nullptr, seconds(3540)},
      {json::array(), seconds(3540)},
      {true, seconds(3540)},
  };
  for (const Case& c : cases) {
    json answer{{"access_token", "a"}, {"refresh_token", "r"}};
    if (!c.expires_in.is_null()) answer["expires_in"] = c.expires_in;
    // The parser reads the clock somewhere between these two readings, so the expiry must lie
    // between them plus the lifetime, and no tolerance has to be guessed.
    auto before = steady_clock::now();
    auto session = parse_token_response("client", answer);
    auto after = steady_clock::now();
    ASSERT_TRUE(session) << c.expires_in.dump();
    EXPECT_GE(session->expires_at, before + c.lifetime) << c.expires_in.dump();
    EXPECT_LE(session->expires_at, after + c.lifetime) << c.expires_in.dump();
    EXPECT_EQ(session->client_id, "client");
    EXPECT_EQ(session->access_token, "a");
    EXPECT_EQ(session->refresh_token, "r");
  }
}

TEST(ParseTokenResponse, NeedsStringAccessAndRefreshTokens) {
  // A missing field, a wrong type and an answer that is no object at all must come back as the
  // same error value, not as an exception.
  for (const json& answer :
       {json{{"access_token", "a"}}, json{{"refresh_token", "r"}}, json{{"access_token", 1}, {"refresh_token", "r"}},
        json{{"access_token", "a"}, {"refresh_token", nullptr}}, json(7), json::array()}) {
    auto session = parse_token_response("client", answer);
    ASSERT_FALSE(session) << answer.dump();
    EXPECT_EQ(session.error(), "Sign-in returned an invalid credential.");
  }
}

class AccessTokenTest : public AccountFixture {
 protected:
  // Done ahead of each test body, since the tests use app() and state() straight away.
  void SetUp() override { create_state(); }
};

TEST_F(AccessTokenTest, NobodySignedInSendsNothing) {
  auto token = run_task(*h, get_access_token(app()));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Sign in to connect this computer.");
  auto quota = run_task(*h, fetch_quota(app()));
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error(), "Sign in to connect this computer.");
  // Both calls must give up before any traffic, not after the service has turned them down.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccessTokenTest, ConcurrentCallersWithAStaleTokenCauseOneRefresh) {
  Credential c = minted();
  set_session(c);
  script.change([](auto& s) { s.token_delay = milliseconds(300); });  // both callers are waiting while it runs
  // The && runs both awaitables side by side and completes when both are done. Failures travel
  // inside the Result, so one caller's error does not cancel the other.
  auto both = [](App& app) -> Task<std::pair<Result<std::string>, Result<std::string>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (get_access_token(app) && get_access_token(app));
    co_return std::pair{a, b};
  };
  auto [a, b] = run_task(*h, both(app()));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  // The second caller has to wait for the running refresh and take its token, not spend the
  // refresh token again.
  EXPECT_EQ(requests_to("/desktop/oauth/token").size(), 1u);
  EXPECT_EQ(script.refreshes, 1);

  // The rotated refresh token was stored before it was used.
  auto stored = parse_credential(*store->secret);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->client_id, c.client_id);
  EXPECT_NE(stored->refresh_token, c.refresh_token);
  EXPECT_EQ(stored->refresh_token, state().auth_session->refresh_token);

  auto body = json::parse(requests_to("/desktop/oauth/token")[0].body);
  // Comparing the whole object also catches extra fields. The token sent is the old one, since
  // this request is what earned the new one.
  EXPECT_EQ(body, (json{{"client_id", c.client_id},
                        {"grant_type", "refresh_token"},
                        {"refresh_token", c.refresh_token},
                        {"resource", service.base_url() + "/desktop"}}));
  EXPECT_FALSE(requests_to("/desktop/oauth/token")[0].headers.contains("authorization"));
}

TEST_F(AccessTokenTest, AStoreThatRefusesTheRotatedTokenKeepsTheOldSession) {
  Credential c = minted();
  set_session(c);
  store->refuse_writes = true;
  auto token = run_task(*h, get_access_token(app()));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(),
            "Could not save your sign-in. Unlock your system credential store; no credentials were written to disk.");
  // The service did answer, but what it issued could not be stored, so neither the new refresh
  // token nor the new access token may enter the session.
  EXPECT_EQ(state().auth_session->refresh_token, c.refresh_token);
  EXPECT_TRUE(state().auth_session->access_token.empty());

  // The next call refreshes again with the old refresh token.
  (void)run_task(*h, get_access_token(app()));
  // The store still refuses, so the second result does not matter; the token sent with the request
  // does.
  auto refreshes = requests_to("/desktop/oauth/token");
  ASSERT_EQ(refreshes.size(), 2u);
  EXPECT_EQ(json::parse(refreshes[1].body)["refresh_token"], c.refresh_token);
}

TEST_F(AccessTokenTest, ShortLifetimeRefreshesOnEveryCallAndStringLifetimeIsTheDefault) {
  set_session(minted());
  // 30 seconds less the margin of 60 leave nothing: the token is handed out once and is stale by
  // the next call.
  script.change([](auto& s) { s.expires_in = 30; });
  ASSERT_TRUE(run_task(*h, get_access_token(app())));
  ASSERT_TRUE(run_task(*h, get_access_token(app())));
  EXPECT_EQ(requests_to("/desktop/oauth/token").size(), 2u);

  // The session is still stale from the answers before, so the first call refreshes and the second
  // reuses its token: the count goes from 2 to 3, not to 4.
  script.change([](auto& s) { s.expires_in = "3600"; });
  ASSERT_TRUE(run_task(*h, get_access_token(app())));
  ASSERT_TRUE(run_task(*h, get_access_token(app())));
  EXPECT_EQ(requests_to("/desktop/oauth/token").size(), 3u);
  // Some time has passed since the answer, so less than 3540 seconds may be left; the lower bound
  // allows 40 seconds for a slow run.
  auto left = state().auth_session->expires_at - steady_clock::now();
  EXPECT_GT(left, seconds(3500));
  EXPECT_LE(left, seconds(3540));
}

TEST_F(AccessTokenTest, ARefreshFailureKeepsTheSessionAndPassesTheServiceSentenceOn) {
  // The service does not know this pair and turns the refresh down. The session must outlast that,
  // so a failed refresh alone signs nobody out.
  Credential c{"client-unknown", "refresh-unknown"};
  set_session(c);
  auto token = run_task(*h, get_access_token(app()));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "This sign-in is no longer valid. Please sign in again.");
  ASSERT_TRUE(state().auth_session);

  // From here on this route answers the refresh. No sentence arrives from the service, so the
  // error has to be the client's own.
  service.route("POST", "/desktop/oauth/token", [](const local_service::Request&) {
    local_service::Response closed;
    closed.raw = "";  // the connection closes without an answer
    return closed;
  });
  auto offline = run_task(*h, get_access_token(app()));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "Could not reach Talvira. Check your connection.");
}

}  // namespace
}  // namespace talvira

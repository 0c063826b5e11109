/*
 * Checks what telemetry events put on the wire and when they are withheld. Events are reported
 * through report_event or the setup command, and the assertions then read the requests recorded by
 * the fixture's service. Sending is asynchronous, so the tests wait on the request count or on
 * telemetry_in_flight before they judge the result.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <regex>

#include "../auth/account_fixture.h"
#include "auth/access_token.h"

namespace talvira {
namespace {

using testing::AccountFixture;
using testing::eventually;
using testing::run_task;

class TelemetryTest : public AccountFixture {
 protected:
  void SetUp() override {
    create_state();
    set_session(minted());
    ASSERT_TRUE(run_task(*h, get_access_token(app())));  // a fresh token in hand
    // Cleared last, so that requests made while fetching the token do not count in a test.
    service.clear_requests();
  }
  ~TelemetryTest() override {
    // No request may outlive the core it reports for.
    EXPECT_TRUE(eventually([&] { return state().telemetry_in_flight.load() == 0; }, std::chrono::seconds(15)));
  }
  std::size_t events_seen() { return requests_to("/desktop/events").size(); }
};

// Passes both permitted and private properties: text and window must vanish, while the other five
// arrive beside client, event and event_id.
TEST_F(TelemetryTest, BodyCarriesTheClientAFreshIdAndOnlyTheAllowedProperties) {
  report_event(app(), "clipboard_copy",
               json{{"status", "copied"},
                    {"text", "hello"},
                    {"code", "none"},
                    {"window", "Secret Doc"},
                    {"duration_ms", 12},
                    {"permission", "insertion"},
                    {"request_id", "r1"}});
  report_event(app(), "setup_viewed");
  ASSERT_TRUE(eventually([&] { return events_seen() == 2; }));
  auto requests = requests_to("/desktop/events");
  auto first = json::parse(requests[0].body);
  auto second = json::parse(requests[1].body);
  // The two requests may arrive in either order, so the bodies are sorted out by event name; the
  // raw text checks below cover both for the same reason.
  if (first["event"] != "clipboard_copy") std::swap(first, second);
  EXPECT_EQ(requests[0].body.find("hello"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("hello"), std::string::npos);
  // Listed alphabetically, because items() walks a json object in key order.
  json expected_keys =
      json::array({"client", "code", "duration_ms", "event", "event_id", "permission", "request_id", "status"});
  json keys = json::array();
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(first["client"], (json{{"arch", "x86_64"}, {"os", "linux"}, {"version", "0.1.3"}}));
  EXPECT_EQ(first["status"], "copied");
  EXPECT_EQ(first["duration_ms"], 12);
  // The form of a random UUID: version digit 4, then a variant digit of 8, 9, a or b.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first["event_id"].get<std::string>(), uuid));
  EXPECT_NE(first["event_id"], second["event_id"]);
  EXPECT_EQ(second.size(), 3u);  // event_id, event, client
  EXPECT_TRUE(requests[0].headers["authorization"].starts_with("Bearer access-"));
}

TEST_F(TelemetryTest, TheFifthEventWhileFourHangIsDropped) {
  // The delayed answers keep four reports in flight long enough for a fifth to meet the limit.
  script.change([](auto& s) { s.events_delay = std::chrono::milliseconds(1500); });
  for (int i = 0; i < 4; ++i) report_event(app(), "setup_viewed", json{{"code", i}});
  ASSERT_TRUE(eventually([&] { return events_seen() == 4; }));
  EXPECT_EQ(state().telemetry_in_flight.load(), 4u);
  report_event(app(), "setup_completed");
  // Once the count is back to zero, a total still at four shows that the fifth was dropped and not
  // queued for later.
  ASSERT_TRUE(eventually([&] { return state().telemetry_in_flight.load() == 0; }));
  EXPECT_EQ(events_seen(), 4u);
  script.change([](auto& s) { s.events_delay = std::chrono::milliseconds(0); });
  // Finished reports free their places, so a new event goes out as request five.
  report_event(app(), "setup_completed");
  ASSERT_TRUE(eventually([&] { return events_seen() == 5; }));
}

TEST_F(TelemetryTest, NothingIsSentWithoutAFreshTokenOrWhileTheSignInIsBusy) {
  // Busy: a refresh holds the sign-in.
  {
    // The guard lives only in this block; the later cases run with the lock free, so each tests
    // its own reason for silence.
    auto guard = state().auth_lock.try_lock();
    ASSERT_TRUE(guard);
    report_event(app(), "setup_viewed");
  }
  // Stale: never refreshed for telemetry.
  state().auth_session->expires_at = std::chrono::steady_clock::now();
  report_event(app(), "setup_viewed");
  // Signed out; the setup command still succeeds.
  state().auth_session.reset();
  // The command reports success though nothing is sent; only an event name it does not support
  // gives an error.
  ASSERT_TRUE(h->invoke("report_setup_event", json{{"event", "setup_viewed"}}));
  auto other = h->invoke("report_setup_event", json{{"event", "setup_exploded"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Unsupported setup event.");
  // An absence cannot be awaited, so a stray request gets 300 ms to show up. The check covers
  // requests to any path, so a token refresh would fail it too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace talvira

/*
 * Sends requests through the process's HTTP client to a local service and checks both ends: the
 * HttpResponse the caller gets and the request the service recorded. A test registers its route
 * before it sends, and run_task hands back the finished response, so the expectations can follow
 * straight on. Where the content matters, read_service_json turns the response into a JSON value
 * or a message to show. sent() is a separate verdict: false for a refused connection, a rejected
 * redirect or an expired time limit, yet true for a body that was cut short.
 */
#include "spine/service_client.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "core/http_client.h"

namespace talvira {
namespace {

using local_service::Request;
using local_service::Response;
using testing::AccountFixture;
using testing::run_task;

class ServiceClientTest : public AccountFixture {
 protected:
  void SetUp() override { create_state(); }

  // The path is appended to base_url() unchanged, so it has to start with a slash.
  HttpResponse get(const std::string& path, std::optional<std::string> bearer = std::nullopt) {
    HttpRequest r;
    r.url = service.base_url() + path;
    r.bearer = std::move(bearer);
    return run_task(*h, http_client().send(std::move(r)));
  }
};

// A JSON document of exactly `size` bytes: a string padded with "x".
std::string json_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

TEST_F(ServiceClientTest, ReadsRealAnswersInTheDocumentedOrder) {
  struct Case {
    const char* name;
    Response answer;
    Result<json> expected;
  };
  // The header promises 100 bytes but only the 5 of {"a": follow, so the body ends 95 bytes early.
  const std::string truncated =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":";
  // The cases pin which check wins. Size comes first: 200000 bytes of HTML with status 500 are
  // reported as oversized, not as unexpected. Content type comes before status, so a 500 in HTML
  // is unexpected rather than a failed request. An error_description that is present but not a
  // string gives the general message and does not fall back to "bad". The limit is inclusive:
  // 128000 bytes are two quotes and 127998 letters, and one more byte is refused.
  const Case cases[] = {
      {"ok-object", {200, "application/json", R"({"plan":"free"})"}, json{{"plan", "free"}}},
      {"ok-number", {200, "application/json", "7"}, json(7)},
      {"401-error-only", {401, "application/json", R"({"error":"Token expired."})"}, fail("Token expired.")},
      {"400-description-wins",
       {400, "application/json", R"({"error":"bad","error_description":"Say why."})"},
       fail("Say why.")},
      {"400-description-not-string",
       {400, "application/json", R"({"error_description":42,"error":"bad"})"},
       fail("The request could not be completed.")},
      {"500-html",
       {500, "text/html", "<html>oops</html>"},
       fail("The service returned an unexpected response. Please try again.")},
      {"200-html",
       {200, "text/html", "<html>hi</html>"},
       fail("The service returned an unexpected response. Please try again.")},
      {"503-array", {503, "application/json", "[1]"}, fail("The request could not be completed.")},
      {"404-no-keys", {404, "application/json", "{}"}, fail("The request could not be completed.")},
      {"exactly-128000", {200, "application/json", json_of_size(128000)}, json(std::string(127998, 'x'))},
      {"128001", {200, "application/json", json_of_size(128001)}, fail("The server returned an oversized response.")},
      {"oversized-not-json",
       {500, "text/html", std::string(200000, '<')},
       fail("The server returned an oversized response.")},
      {"truncated-body", {200, "", "", {}, {}, truncated}, fail("Connection interrupted. Please try again.")},
  };
  for (const Case& c : cases) {
    service.route("GET", std::string("/desktop/case/") + c.name, [&c](const Request&) { return c.answer; });
    HttpResponse response = get(std::string("/desktop/case/") + c.name);
    // Holds for the truncated case too: the interruption shows up only when the response is read.
    EXPECT_TRUE(response.sent()) << c.name;
    Result<json> read = read_service_json(response);
    EXPECT_EQ(read, c.expected) << c.name;
  }
}

TEST_F(ServiceClientTest, ANothingListeningAddressIsASendFailure) {
  HttpRequest r;
  r.url = "https://127.0.0.1:1/desktop/quota";
  HttpResponse response = run_task(*h, http_client().send(std::move(r)));
  EXPECT_FALSE(response.sent());
}

TEST_F(ServiceClientTest, SendsAcceptAllNoUserAgentAndSortedJsonBodies) {
  service.route("POST", "/desktop/echo", [](const Request&) { return Response{200, "application/json", "{}"}; });
  HttpRequest r;
  r.method = "POST";
  r.url = service.base_url() + "/desktop/echo";
  // The keys are out of order at both levels. They are expected back in byte order, so "Middle"
  // precedes "alpha" because capitals sort before small letters, and the middle dot stays raw
  // UTF-8 instead of becoming an escape.
  r.body = json{{"zeta", 1}, {"alpha", json{{"y", 2}, {"b", 3}}}, {"Middle", "\u00B7"}};
  ASSERT_TRUE(run_task(*h, http_client().send(std::move(r))).sent());
  auto seen = requests_to("/desktop/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"Middle\":\"\u00B7\",\"alpha\":{\"b\":3,\"y\":2},\"zeta\":1}");
  EXPECT_EQ(seen[0].headers["accept"], "*/*");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_FALSE(seen[0].headers.contains("user-agent"));
  EXPECT_FALSE(seen[0].headers.contains("authorization"));
}

TEST_F(ServiceClientTest, BearerNeverReachesASecondHostAfterARedirect) {
  // The same service under another host name: "127.0.0.1" instead of "localhost".
  local_service::LocalService other;
  // A second instance keeps its own request log, so what arrived after the redirect can be told
  // apart from the first hop.
  std::uint16_t other_port = other.start();
  other.route("GET", "/desktop/landing", [](const Request&) { return Response{200, "application/json", "{}"}; });
  const std::string other_url = "https://127.0.0.1:" + std::to_string(other_port) + "/desktop/landing";
  service.route("GET", "/desktop/moved", [&](const Request&) {
    return Response{302, "text/plain", "", {{"Location", other_url}}};
  });
  service.route("GET", "/desktop/here", [](const Request&) { return Response{200, "application/json", "{}"}; });
  service.route("GET", "/desktop/moved-here", [](const Request&) {
    return Response{307, "text/plain", "", {{"Location", "/desktop/here"}}};
  });

  HttpResponse away = get("/desktop/moved", "secret-access-token");
  ASSERT_TRUE(away.sent());
  // The 200 proves the redirect was followed; without that, a missing token at the second host
  // would mean nothing.
  EXPECT_EQ(away.status, 200);
  auto first = requests_to("/desktop/moved");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].headers["authorization"], "Bearer secret-access-token");
  auto landed = other.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].headers.contains("authorization"));
  // Looks through the values of all headers, so the token cannot slip through under another name.
  for (const auto& [name, value] : landed[0].headers) EXPECT_EQ(value.find("secret-access-token"), std::string::npos);

  // A redirect on the same host keeps it.
  HttpResponse same = get("/desktop/moved-here", "secret-access-token");
  ASSERT_TRUE(same.sent());
  auto here = requests_to("/desktop/here");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].headers["authorization"], "Bearer secret-access-token");
  other.stop();
}

TEST_F(ServiceClientTest, RedirectsToPlainHttpAreNotFollowed) {
  service.route("GET", "/desktop/downgrade", [](const Request&) {
    // The first hop does answer with a 302, yet the outcome is the same as for a request that was
    // never sent.
    return Response{302, "text/plain", "", {{"Location", "http://127.0.0.1:9/desktop/quota"}}};
  });
  EXPECT_FALSE(get("/desktop/downgrade", "secret-access-token").sent());
}

TEST_F(ServiceClientTest, TheTimeLimitOfARequestEndsIt) {
  service.route("GET", "/desktop/slow", [](const Request&) {
    Response r{200, "application/json", "{}"};
    r.delay = std::chrono::seconds(5);
    return r;
  });
  HttpRequest r;
  r.url = service.base_url() + "/desktop/slow";
  // Far below the 5 second delay of the route, so the limit runs out before the answer is due.
  r.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(run_task(*h, http_client().send(std::move(r))).sent());
}

}  // namespace
}  // namespace talvira

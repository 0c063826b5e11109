// Who the service on this computer answers: only the holder of its pairing secret gets
// tokens, everyone else a 401 from every route but the health answer; tokens expire as
// advertised and a revoked sign-in stops at once; what it issued survives a restart without
// a usable token on disk; and the browser sign-in, where it is served, takes only what it
// issued.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "local_service/dictations.h"
#include "local_service/engines/scripted.h"
#include "local_service/local_service.h"
#include "local_service/oauth.h"
#include "local_service/stream_client.h"

namespace talvira::testing {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;
using namespace std::chrono_literals;

// Used on both sides: OwnService gives it to Accounts as the pairing secret and pair() presents
// it. The refusal test also takes its length, to build a wrong secret of equal size.
constexpr const char* kSecret = "the-owners-pairing-secret-0123456789abcdefghij";

// The service as the program runs it: the owner's secret, no browser sign-in, dictations.
struct OwnService {
  // With no arguments nothing is kept on disk and the browser sign-in is off. A test that starts a
  // second service on the same `kept_in` path gets the first one's sign-ins back through load().
  explicit OwnService(fs::path kept_in = {}, bool browser = false) {
    accounts.pairing_secret = kSecret;
    accounts.browser_sign_in = browser;
    accounts.kept_in = std::move(kept_in);
    // Loaded before either listener starts, so tokens kept by an earlier service are known when
    // the first request comes. A path whose file does not exist yet counts as a successful load
    // too: the restart test begins with one.
    EXPECT_TRUE(accounts.load());
    page_port = service.start_page();
    port = service.start();
    local_service::install_account_routes(service, accounts);
  }
  // Stopping comes before the members are destroyed: the routes use `accounts`, `script` and
  // `engine`, which must outlive the last request being served.
  ~OwnService() { service.stop(); }

  // The audience that the pairing and refresh requests name. It is asked of the running service
  // each time because its address can differ from one start to the next.
  std::string resource() const { return service.base_url() + "/desktop"; }
  // Sent without an access token, since a token request proves itself by what its JSON body
  // carries: the secret, a refresh token or a code.
  Answer token(const json& body) {
    return https_request(port, http::verb::post, "/desktop/oauth/token", "", body.dump());
  }
  // Signs in with the secret and returns the parsed answer, whose members the tests read as
  // `client_id`, `access_token`, `refresh_token` and `expires_in`. Each call makes a sign-in of
  // its own. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  json pair() {
    Answer paired =
        token({{"grant_type", local_service::kPairingGrant}, {"pairing_secret", kSecret}, {"resource", resource()}});
    EXPECT_EQ(paired.status, 200u) << paired.body;
    return json::parse(paired.body);
  }
  // The probe for whether an access token is accepted right now: 200 while it holds, 401 once it
  // has expired or been revoked.
  unsigned quota(const std::string& access) {
    return https_request(port, http::verb::get, "/desktop/quota", access).status;
  }

  // Order matters from here on: `dictations` is built from the members above it, so they must be
  // declared first. Members are destroyed in reverse, which takes `dictations` down before
  // anything it refers to.
  local_service::LocalService service;
  local_service::Accounts accounts;
  local_service::DictationScript script;
  local_service::ScriptedEngine engine;
  // Dictations asks `accounts` about each request through this function, so pairing, expiry and
  // revocation count for the dictation routes as well. It captures `this`, which ties the object
  // to its place in memory.
  local_service::Dictations dictations{service, script, engine,
                                       [this](const local_service::Request& r) { return accounts.authorized(r); }};
  std::uint16_t port = 0;
  std::uint16_t page_port = 0;
};

// One plain-HTTP GET of the sign-in page with the given Host header.
unsigned page_status(std::uint16_t port, const std::string& target, const std::string& host) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(30s);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // The 11 is how Beast writes HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  // The Host header is the caller's and need not match the address connected to, which is what
  // lets a test pose as a page reached under another name.
  request.set(http::field::host, host);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  // Redirects are not followed, so a sign-in that succeeds shows as the 302 itself.
  return response.result_int();
}

// Walks a table of requests that carry no access token and expects the same 401 with a JSON error
// for each: unknown routes, unparsable bodies and guessed credentials get no answer of their own
// that would tell them apart.
TEST(Accounts, WithoutTheSecretEveryRouteButHealthIsA401) {
  OwnService own;
  const std::string resource = own.resource();
  // As long as the real secret, so that a check of the length alone could not be what refuses it.
  const std::string wrong(std::string(kSecret).size(), 'x');
  const struct {
    http::verb method;
    const char* target;
    std::string body;
  } cases[] = {
      {http::verb::post, "/desktop/oauth/register", R"({"redirect_uris":["http://127.0.0.1:5/callback"]})"},
      {http::verb::get, "/desktop/oauth/authorize?client_id=x&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback", ""},
      {http::verb::post, "/desktop/oauth/token",
       json{{"grant_type", local_service::kPairingGrant}, {"pairing_secret", wrong}, {"resource", resource}}.dump()},
      {http::verb::post, "/desktop/oauth/token",
       json{{"grant_type", local_service::kPairingGrant}, {"pairing_secret", ""}, {"resource", resource}}.dump()},
      {http::verb::post, "/desktop/oauth/token",
       json{{"grant_type", "refresh_token"},
            {"refresh_token", "refresh-guessed"},
            {"client_id", "c"},
            {"resource", resource}}
           .dump()},
      {http::verb::post, "/desktop/oauth/token",
       json{{"grant_type", "authorization_code"}, {"code", "code-guessed"}, {"resource", resource}}.dump()},
      {http::verb::post, "/desktop/oauth/token", json{{"grant_type", "client_credentials"}}.dump()},
      {http::verb::post, "/desktop/oauth/token", "not json"},
      {http::verb::post, "/desktop/oauth/revoke", R"({"token":"refresh-guessed"})"},
      {http::verb::get, "/desktop/quota", ""},
      {http::verb::post, "/desktop/events", R"({"event":"x"})"},
      {http::verb::post, "/desktop/dictations", R"({"language":"en"})"},
      {http::verb::get, "/desktop/dictations/0123", ""},
      {http::verb::delete_, "/desktop/dictations/0123", ""},
      {http::verb::get, "/desktop/anything-else", ""},
  };
  for (const auto& c : cases) {
    Answer answer = https_request(own.port, c.method, c.target, "", c.body);
    EXPECT_EQ(answer.status, 401u) << c.target << " " << c.body;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, which
    // fails the is_object() check below instead of ending the test with a throw.
    const json error = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(error.is_object() && error.contains("error")) << answer.body;
  }
  EXPECT_EQ(https_request(own.port, http::verb::get, "/desktop/health", "").status, 200u);
  // The page in the browser's way is refused as well.
  const std::string host = "127.0.0.1:" + std::to_string(own.page_port);
  // The Host is the right one here, so the 401 comes from the browser sign-in being off and not
  // from the Host check, which answers 400.
  EXPECT_EQ(page_status(own.page_port, "/desktop/oauth/authorize?client_id=x", host), 401u);
}

TEST(Accounts, TheSecretBuysTokensThatExpireAndStopWhenRevoked) {
  OwnService own;
  const json first = own.pair();
  const std::string client = first.at("client_id");
  const std::string access = first.at("access_token");
  // In seconds, one hour. The end of this test shortens the same setting to see it take effect.
  EXPECT_EQ(first.at("expires_in"), 3600);
  EXPECT_EQ(own.quota(access), 200u);
  EXPECT_EQ(json::parse(https_request(own.port, http::verb::get, "/desktop/quota", access).body),
            (json{{"plan", "free"},
                  {"dictation_available", true},
                  {"dictation_remaining_seconds", 1500},
                  {"remaining_included_seconds", 1500},
                  {"total_included_seconds", 1800},
                  {"used_seconds", 300},
                  {"reset_at", "2027-01-01T00:00:00Z"}}));

  // A refresh turns the token over; the old refresh token is spent.
  const json refresh_body{{"grant_type", "refresh_token"},
                          {"refresh_token", first.at("refresh_token")},
                          {"client_id", client},
                          {"resource", own.resource()}};
  // The same body is sent twice: the first use gets new tokens, and the repeat gets 401 because a
  // refresh token works once.
  Answer refreshed = own.token(refresh_body);
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  EXPECT_EQ(own.token(refresh_body).status, 401u);
  const json second = json::parse(refreshed.body);

  // Revoking the refresh token ends the whole sign-in at once, its access tokens too.
  EXPECT_EQ(https_request(own.port, http::verb::post, "/desktop/oauth/revoke", "",
                          json{{"token", second.at("refresh_token")}}.dump())
                .status,
            200u);
  // This access token came from the pairing, before the refresh. It must fall with the refresh
  // token issued later, since both belong to one sign-in.
  EXPECT_EQ(own.quota(access), 401u);
  EXPECT_EQ(own.quota(second.at("access_token")), 401u);

  // A revoked access token alone stops too; the other sign-in goes on.
  const json other = own.pair();
  // Two pairings with the same secret stand side by side, so the checks below can tell a
  // revocation of one from a revocation of both.
  const json third = own.pair();
  EXPECT_EQ(https_request(own.port, http::verb::post, "/desktop/oauth/revoke", "",
                          json{{"token", other.at("access_token")}}.dump())
                .status,
            200u);
  EXPECT_EQ(own.quota(other.at("access_token")), 401u);
  EXPECT_EQ(own.quota(third.at("access_token")), 200u);

  // The advertised lifetime holds.
  own.accounts.change([](local_service::Accounts& a) { a.expires_in = 1; });
  const json brief = own.pair();
  EXPECT_EQ(own.quota(brief.at("access_token")), 200u);
  // More than a full second beyond the 1 s lifetime, which leaves room for clocks that count in
  // whole seconds.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(own.quota(brief.at("access_token")), 401u);
}

TEST(Accounts, WhatWasIssuedSurvivesARestartWithoutAUsableTokenOnDisk) {
  // An array and not a pointer to a literal: mkdtemp writes the chosen name over the X's in place.
  char pattern[] = "/tmp/talvira-accounts-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path kept = fs::path(pattern) / "sign-ins.json";
  json tokens;
  {
    // The inner scope stops and destroys the first service before its file is looked at or a
    // second service opens it.
    OwnService own(kept);
    tokens = own.pair();
  }
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must let the owner read and
  // write and nobody else do anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(kept);
  std::stringstream text;
  text << in.rdbuf();
  for (const char* key : {"access_token", "refresh_token"}) {
    // Searches the raw text for the token itself, so the check holds whatever the layout of the
    // file.
    EXPECT_EQ(text.str().find(tokens.at(key).get<std::string>()), std::string::npos) << key << " kept in the clear";
  }
  {
    OwnService again(kept);
    // The access token is tried before the refresh, so it is the one read from disk that is being
    // accepted.
    EXPECT_EQ(again.quota(tokens.at("access_token")), 200u);
    Answer refreshed = again.token({{"grant_type", "refresh_token"},
                                    {"refresh_token", tokens.at("refresh_token")},
                                    {"client_id", tokens.at("client_id")},
                                    {"resource", again.resource()}});
    EXPECT_EQ(refreshed.status, 200u) << refreshed.body;
  }
  // A file that is not the service's own writing starts the service without sign-ins.
  std::ofstream(kept) << "{\"version\":1,\"clients\":[]}";
  local_service::Accounts broken;
  broken.kept_in = kept;
  // A failed load must say so and also leave no tokens behind from a file it could not accept.
  EXPECT_FALSE(broken.load());
  EXPECT_TRUE(broken.access_tokens.empty());
  fs::remove_all(pattern);
}

TEST(Accounts, TheBrowserSignInTakesOnlyWhatItIssued) {
  OwnService own({}, /*browser=*/true);
  const std::string good = "http://127.0.0.1:5/callback";
  Answer registered =
      https_request(own.port, http::verb::post, "/desktop/oauth/register", "", json{{"redirect_uris", {good}}}.dump());
  ASSERT_EQ(registered.status, 201u) << registered.body;
  const std::string client = json::parse(registered.body).at("client_id");
  const std::string host = "127.0.0.1:" + std::to_string(own.page_port);
  // Builds the authorize target from values that are already percent-encoded, so a test can place
  // an encoded line break or an extra path in exactly one parameter.
  auto authorize = [&](const std::string& redirect, const std::string& state) {
    return "/desktop/oauth/authorize?client_id=" + client + "&redirect_uri=" + redirect + "&state=" + state +
           "&response_type=code&code_challenge_method=S256&code_challenge=abc";
  };
  const std::string good_encoded = "http%3A%2F%2F127.0.0.1%3A5%2Fcallback";
  // The registered address, encoded as a query value, is the baseline: the refused rows below
  // differ from it in one respect each.
  EXPECT_EQ(page_status(own.page_port, authorize(good_encoded, "s1"), host), 302u);
  EXPECT_EQ(page_status(own.page_port, authorize(good_encoded, "s1"), "localhost:" + std::to_string(own.page_port)),
            302u);

  // The callback must match the registered one exactly: port 6 for 5, a longer path or an added
  // query is another address. Control characters are refused because a decoded CR LF would start a
  // header line of its own in the redirect. The Host must name this computer and the page's own
  // port.
  const struct {
    const char* what;
    std::string target;
    std::string host;
  } refused[] = {
      {"another port", authorize("http%3A%2F%2F127.0.0.1%3A6%2Fcallback", "s"), host},
      {"a longer path", authorize("http%3A%2F%2F127.0.0.1%3A5%2Fcallback%2Fmore", "s"), host},
      {"a query added", authorize("http%3A%2F%2F127.0.0.1%3A5%2Fcallback%3Fx%3D1", "s"), host},
      {"CR LF in the address", authorize("http%3A%2F%2F127.0.0.1%3A5%2Fcallback%0D%0ASet-Cookie%3A%20x", "s"), host},
      {"CR LF in the state", authorize(good_encoded, "s%0D%0ASet-Cookie%3A%20x"), host},
      {"a tab in the state", authorize(good_encoded, "s%09"), host},
      {"DEL in the state", authorize(good_encoded, "s%7F"), host},
      {"another host name", authorize(good_encoded, "s"), "evil.example:" + std::to_string(own.page_port)},
      {"another port in Host", authorize(good_encoded, "s"), "127.0.0.1:1"},
      {"no port in Host", authorize(good_encoded, "s"), "127.0.0.1"},
  };
  for (const auto& c : refused) EXPECT_EQ(page_status(own.page_port, c.target, c.host), 400u) << c.what;

  // Registration has its own rules, checked before any client exists: plain http to this computer,
  // no control characters, strings only, and at least one address.
  for (const json& uris :
       {json::array({"https://127.0.0.1:5/callback"}), json::array({"http://evil.example:5/callback"}),
        json::array({"http://127.0.0.1:5/call\r\nback"}), json::array({1}), json::array()}) {
    EXPECT_EQ(
        https_request(own.port, http::verb::post, "/desktop/oauth/register", "", json{{"redirect_uris", uris}}.dump())
            .status,
        400u)
        << uris.dump();
  }
}

}  // namespace
}  // namespace talvira::testing

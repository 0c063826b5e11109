/*
 * Drives the account commands from the outside and checks what they leave behind. A test seeds the
 * in-memory credential store or the scripted service, invokes a command by name, then compares the
 * logged HTTP requests, the store's item, the shared state and the announced events. The store has
 * to be filled before start_up(), because the restore reads it during start-up. Events pile up in
 * the fake shell, so tests that judge one command's announcements clear them just before it.
 * Switching tests add a second service with its own store; the pairing test needs only a temporary
 * folder.
 */
#include "auth/account.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "account_fixture.h"
#include "app/preferences.h"
#include "auth/local_service.h"
#include "auth/pairing.h"
#include "auth/quota.h"

namespace talvira {
namespace {

using local_service::Request;
using local_service::Response;
using testing::AccountFixture;
using testing::eventually;
using testing::run_task;

// Seeding and waiting helpers on top of the fixture. The harness exists from construction, but its
// state does not: a test calls start_up() or create_state() before it touches state().
class AccountTest : public AccountFixture {
 protected:
  // Runs the start-up sequence (which starts the restore) and waits for the restore to
  // end. A restored sign-in is announced twice, once with its quota and once as the
  // restore's last step; waiting for the first alone would let the second land in the
  // middle of a test.
  json start_up() {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns json.
    EXPECT_TRUE(h->setup());
    EXPECT_TRUE(eventually(
        [&] {
          auto events = h->shell.events_named("account-state");
          if (events.empty()) return false;
          const json& first = events.front().payload;
          // Only a connected account without an error is announced twice. An offline start,
          // connected with an error text, makes this false, so the wait ends at its single event
          // instead of running into the 30 seconds.
          const bool restored = first["connected"] == true && first["error"] == nullptr;
          return !restored || events.size() >= 2;
        },
        std::chrono::seconds(30)));
    auto events = h->shell.events_named("account-state");
    // The first announcement is returned, not the latest. After a timeout with no event the result
    // is a null json, so the caller's comparisons fail instead of front() being called on an empty
    // list.
    return events.empty() ? json() : events.front().payload;
  }
  // Writes the item directly, with no request and no announcement. The text is the same form that
  // parse_credential reads back in the tests below.
  void store_credential(const Credential& c) { store->secret = *credential_json(c); }
  // Installed as a route's handler, this stands for a service that cannot be reached: the client
  // then reports a connection problem, not the unexpected-response message that a 500 gets.
  Response closed() {
    Response r;
    r.raw = "";
    return r;
  }
};

TEST_F(AccountTest, NothingStoredStartsSignedOutWithoutAnyRequest) {
  json account = start_up();
  // Comparing the whole dumped text pins the full set of fields and their nulls, so an added or
  // renamed field fails here too.
  EXPECT_EQ(account.dump(), R"({"connected":false,"connecting":false,"error":null,"quota":null})");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountTest, AStoredSignInIsRestoredWithItsQuotaAndAnnounced) {
  Credential c = minted();
  // The credential comes from minted(), so the service knows the client and accepts its refresh
  // token. An invented pair could not be refreshed.
  store_credential(c);
  json account = start_up();
  EXPECT_EQ(account["connected"], true);
  EXPECT_EQ(account["error"], nullptr);
  EXPECT_EQ(account["quota"], script.quota);
  // The restore's "app_connected" comes after its quota request, so a token is in hand.
  ASSERT_TRUE(eventually([&] { return requests_to("/desktop/events").size() == 1; }));
  // requests_to() matches the path without its query string, and the wait above has made sure that
  // exactly one entry exists to index.
  auto event = json::parse(requests_to("/desktop/events")[0].body);
  EXPECT_EQ(event["event"], "app_connected");
  // The snapshot command has to agree with the events, so a reader who missed the announcements
  // still sees the connected account.
  auto snapshot = h->invoke("get_state");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["account"]["connected"], true);
}

TEST_F(AccountTest, OfflineStartUpStaysConnectedWithTheMessage) {
  store_credential(minted());
  // Replaces the token route that the fixture installed. This has to happen before start_up(),
  // since the restore asks for a token straight away.
  service.route("POST", "/desktop/oauth/token", [this](const Request&) { return closed(); });
  json account = start_up();
  EXPECT_EQ(
      account.dump(),
      R"({"connected":true,"connecting":false,"error":"Could not reach Talvira. Check your connection.","quota":null})");
  // With no token obtained, the "app_connected" report must not be attempted either.
  EXPECT_TRUE(requests_to("/desktop/events").empty());
}

TEST_F(AccountTest, StoredSecretsThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::function<void(testing::MemorySecretStore&)> prepare;
    const char* error;
  };
  // In "locked" the text "{}" would be unusable even if it were read. Expecting the unlock message
  // therefore shows that a refused read is reported as such, before the content is judged.
  const Case cases[] = {
      {"invalid", [](auto& s) { s.secret = R"({"client_id":"c"})"; }, "Please sign in to reconnect this computer."},
      {"not-json", [](auto& s) { s.secret = "refresh-token-in-clear"; }, "Please sign in to reconnect this computer."},
      {"locked", [](auto& s) { s.secret = "{}", s.refuse_reads = true; },
       "Unlock your system credential store to restore your sign-in."},
      {"no-store", [](auto& s) { s.unavailable = true; },
       "Your system credential store is unavailable. Unlock it and try again."},
  };
  for (const Case& c : cases) {
    // The case prepares a plain store whose fields are then copied to the shared one. The probe
    // stays as it was and serves as the reference for the final comparison.
    testing::MemorySecretStore probe;
    c.prepare(probe);
    auto memory = std::make_shared<testing::MemorySecretStore>();
    memory->secret = probe.secret;
    memory->refuse_reads = probe.refuse_reads;
    memory->unavailable = probe.unavailable;
    // Each case needs a start-up of its own, hence its own harness. The fixture's harness is not
    // set up in this test, but its service is shared by the four cases.
    testing::Harness harness({}, [&](AppConfig& config) {
      config.api_base_url = service.base_url();
      config.secret_store = memory;
    });
    ASSERT_TRUE(harness.setup());
    // One event is enough to wait for, as none of these cases restores a sign-in and the second
    // announcement belongs only to a restored one.
    ASSERT_TRUE(eventually([&] { return !harness.shell.events_named("account-state").empty(); })) << c.name;
    json account = harness.shell.events_named("account-state").front().payload;
    EXPECT_EQ(account["connected"], false) << c.name;
    EXPECT_EQ(account["error"], c.error) << c.name;
    // An unusable item is reported, not deleted: a locked store may be readable later, and erasing
    // the item would lose the sign-in.
    EXPECT_EQ(memory->secret, probe.secret) << c.name << ": the item is left untouched";
  }
  // Checked once after the loop, this covers all the cases: a secret that cannot be used must not
  // cause any request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountTest, SignOutRevokesForgetsAndClearsInOrder) {
  Credential c = minted();
  store_credential(c);
  start_up();
  // Read after start_up() because the restore trades the refresh token for a new one and saves it.
  // The minted `c` is stale by now and would not match the revoke request.
  std::string refreshed = store->secret.value();
  std::filesystem::path pending = *config_folder(app().config()) / "pending-result.json";
  std::filesystem::create_directories(pending.parent_path());
  // The pending result lives both in this file and in pending_result_id. Both are set up so that
  // the test notices if sign-out clears only one of them.
  std::ofstream(pending) << R"({"id":"0123456789abcdef0123456789abcdef"})";
  state().pending_result_id.set("0123456789abcdef0123456789abcdef");
  state().last_result.set(json{{"phase", "success"}, {"text", "hello"}});
  // Drops the restore's announcements, so the lists read below hold only what sign-out caused.
  h->shell.clear_events();

  auto answer = h->invoke("sign_out");
  ASSERT_TRUE(answer) << answer.error();
  // Success is answered with a JSON null, which differs from an empty answer holding an error.
  EXPECT_EQ(*answer, nullptr);
  auto revokes = requests_to("/desktop/oauth/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  auto current = parse_credential(refreshed);
  // The bodies are compared as parsed JSON, so the order of the keys does not matter, but an extra
  // or missing key does.
  EXPECT_EQ(json::parse(revokes[0].body), (json{{"client_id", current->client_id}, {"token", current->refresh_token}}));
  EXPECT_FALSE(store->secret.has_value());
  EXPECT_FALSE(state().auth_session.has_value());
  EXPECT_FALSE(state().quota.get().has_value());
  EXPECT_FALSE(state().pending_result_id.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_FALSE(state().last_result.get().has_value());
  auto accounts = h->shell.events_named("account-state");
  ASSERT_FALSE(accounts.empty());
  // The last event is the one that counts: sign-out may announce more than once, but it has to end
  // on the fully signed-out state.
  EXPECT_EQ(accounts.back().payload.dump(), R"({"connected":false,"connecting":false,"error":null,"quota":null})");
  auto phases = h->shell.events_named("dictation-state");
  ASSERT_FALSE(phases.empty());
  // Clearing the last result also returns the dictation display to idle, with no text left in the
  // payload.
  EXPECT_EQ(phases.back().payload, (json{{"phase", "idle"}}));
}

TEST_F(AccountTest, SignOutWithNothingStoredOrTheServiceDownStillSucceeds) {
  start_up();
  ASSERT_TRUE(h->invoke("sign_out"));
  // With no session and no item there is no token to revoke, so sign-out succeeds without
  // contacting the service.
  EXPECT_TRUE(service.requests().empty());

  // Signed in, but the revoke cannot be sent: the item still goes.
  set_session(minted());
  // Memory and the store receive separately minted credentials. That is enough here, because the
  // check below asks only whether the item is gone.
  store_credential(minted());
  service.route("POST", "/desktop/oauth/revoke", [this](const Request&) { return closed(); });
  ASSERT_TRUE(h->invoke("sign_out"));
  EXPECT_FALSE(store->secret.has_value());
}

TEST_F(AccountTest, ARefusedDeletionKeepsQuotaAndItemAndSendsNothing) {
  store_credential(minted());
  start_up();
  // Set after start_up(), so the restore can still save its refreshed token and the refusal hits
  // only the deletion made by sign-out.
  store->refuse_removal = true;
  h->shell.clear_events();
  auto answer = h->invoke("sign_out");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not remove the saved sign-in. Unlock your credential store and try again.");
  // The failure leaves a mixed state on purpose: the session has left memory, while the item and
  // the quota stay.
  EXPECT_FALSE(state().auth_session.has_value());
  EXPECT_TRUE(store->secret.has_value());
  EXPECT_TRUE(state().quota.get().has_value());
  // No account state is announced for the failed sign-out; the command's answer alone carries the
  // message.
  EXPECT_TRUE(h->shell.events_named("account-state").empty());
}

TEST_F(AccountTest, QuotaIsKeptAsReceivedAndAFailureLeavesThePreviousOne) {
  store_credential(minted());
  start_up();
  // A bare number replaces the usual quota object. It must come through unchanged, which shows
  // that the client passes the JSON on without requiring a shape.
  script.change([](auto& s) { s.quota = 7; });
  auto seven = h->invoke("refresh_quota");
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, 7);
  EXPECT_EQ(state().quota.get(), json(7));

  // The service is reachable but answers with an HTML error page. That gives the
  // unexpected-response message, and the 7 from the previous call has to survive it.
  service.route("GET", "/desktop/quota", [](const Request&) { return Response{500, "text/html", "<h1>down</h1>"}; });
  h->shell.clear_events();
  auto failed = h->invoke("refresh_quota");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The service returned an unexpected response. Please try again.");
  EXPECT_EQ(state().quota.get(), json(7));
  EXPECT_TRUE(h->shell.events_named("account-state").empty());
  auto quotas = requests_to("/desktop/quota");
  // The last entry is the request that failed, so this also shows that it was sent with an access
  // token.
  EXPECT_TRUE(quotas.back().headers["authorization"].starts_with("Bearer access-"));
}

TEST_F(AccountTest, ASuccessfulQuotaClearsAnEarlierAccountError) {
  store_credential(minted());
  service.route("POST", "/desktop/oauth/token", [this](const Request&) { return closed(); });
  // The account is connected with an error here, so start_up() returns after one event and the
  // later count starts from a quiet state.
  json offline = start_up();
  EXPECT_NE(offline["error"], nullptr);
  // Installing the routes again puts the working token route back in place of the closed one.
  local_service::install_account_routes(service, script);
  h->shell.clear_events();
  // The old refresh token was never used, so the restored session still works.
  ASSERT_TRUE(h->invoke("refresh_quota"));
  auto accounts = h->shell.events_named("account-state");
  // Exactly one event is expected: the new quota and the cleared error are announced together, not
  // one after the other.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].payload["error"], nullptr);
  EXPECT_EQ(state().account_error.get(), std::nullopt);
}

// The hosted service (the fixture's) and a second in-process service standing in for the
// one on this computer, each with its own credential store item.
class ServiceSwitchTest : public AccountTest {
 protected:
  // The base class has already built a harness that knows only the hosted service. It is replaced
  // at the end, once the second service is listening and its addresses can be asked for.
  ServiceSwitchTest() {
    // This computer's service as the program runs it: its owner's secret in a private
    // folder, no browser sign-in.
    char pattern[] = "/tmp/talvira-this-computer-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. It
    // creates the folder with mode 0700, which the secret reader insists on.
    EXPECT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // the permissions are narrowed.
    std::ofstream(folder / "pairing-secret") << kSecret;
    // Owner read and write only, that is 0600: read_pairing_secret refuses a file that others can
    // read.
    std::filesystem::permissions(folder / "pairing-secret",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    local_script.pairing_secret = kSecret;
    local_script.browser_sign_in = false;
    this_computer.start_page(0);
    this_computer.start();
    local_service::install_account_routes(this_computer, local_script);
    // The plan name is the marker that tells the services apart: connected_with("local") matches
    // this quota and connected_with("free") the hosted one.
    local_script.change([](auto& s) { s.quota = json{{"plan", "local"}, {"dictation_remaining_seconds", 7200}}; });
    rebuild("/bin/true");  // any program: the service already listens
  }
  // The harness goes first, while both services still run, so that it has no peer vanishing under
  // it. The base destructor then finds `h` already empty and stops the hosted service.
  ~ServiceSwitchTest() override {
    h.reset();
    this_computer.stop();
    std::filesystem::remove_all(folder);
  }

  static constexpr const char* kSecret = "the-secret-only-this-user-can-read-0123456789";

  void rebuild(const std::string& program) {
    // Without this reset the new harness would be built while the old one still lives, as an
    // assignment destroys the old object last. The stores are shared pointers and keep their
    // items, but state and recorded events are lost.
    h.reset();
    h = std::make_unique<testing::Harness>(std::vector<std::string>{}, [&](AppConfig& c) {
      c.api_base_url = service.base_url();
      c.secret_store = store;
      c.local_api_base_url = this_computer.base_url();
      c.local_sign_in_base_url = this_computer.page_base_url();
      c.local_secret_store = local_store;
      c.local_service_program = program;
      c.local_service_folder = folder;
    });
  }

  // Sends the complete current settings with only the service changed, as the command takes a
  // whole settings object. The state has to exist already, through start_up() or create_state().
  Result<json> choose(const std::string& which) {
    Settings s = state().settings.get();
    s.service = which;
    return h->invoke("save_settings", json{{"settings", settings_to_json(s)}});
  }

  // The last account state announced shows a sign-in with the quota of `plan`.
  bool connected_with(const std::string& plan) {
    return eventually(
        [&] {
          auto events = h->shell.events_named("account-state");
          if (events.empty()) return false;
          // Only the newest event is judged, since a switch first announces a signed-out state.
          // The is_object() test precedes the lookup because the quota may be null, and looking up
          // a key in a const null value is not allowed.
          const json& last = events.back().payload;
          return last["connected"] == true && last["error"] == nullptr && last["quota"].is_object() &&
                 last["quota"]["plan"] == plan;
        },
        std::chrono::seconds(30));
  }

  std::size_t local_requests_to(const std::string& path) {
    std::size_t n = 0;
    // Adds 1 for each match, the comparison being a bool. When a target has no "?", find() gives
    // npos and substr() keeps the whole target.
    for (auto& r : this_computer.requests()) n += r.target.substr(0, r.target.find('?')) == path;
    return n;
  }

  std::filesystem::path folder;
  local_service::LocalService this_computer;
  local_service::Accounts local_script;
  // Kept apart from `store`, so that a test can tell which service's item a command has changed.
  std::shared_ptr<testing::MemorySecretStore> local_store = std::make_shared<testing::MemorySecretStore>();
};

TEST_F(ServiceSwitchTest, EachServiceKeepsItsOwnSignInAndSwitchingBackRestoresIt) {
  store_credential(minted());
  auto [local_client, local_refresh] = local_script.mint_sign_in();
  local_store->secret = *credential_json(Credential{local_client, local_refresh});
  start_up();
  ASSERT_TRUE(connected_with("free"));
  // Taken after the restore has saved its rotated token. From here on, any change to the hosted
  // item would come from the switch.
  const std::string hosted_secret = *store->secret;
  const std::size_t hosted_tokens = requests_to("/desktop/oauth/token").size();

  // To this computer: the hosted sign-in leaves memory but stays in its item, and the local
  // one is restored from its own item, refreshed at the local service.
  h->shell.clear_events();
  ASSERT_TRUE(choose("local"));
  ASSERT_TRUE(connected_with("local"));
  EXPECT_EQ(*store->secret, hosted_secret);
  // An unchanged count shows that leaving the hosted service neither refreshes nor replaces its
  // token.
  EXPECT_EQ(requests_to("/desktop/oauth/token").size(), hosted_tokens);
  EXPECT_EQ(local_requests_to("/desktop/oauth/token"), 1u);
  auto local_stored = parse_credential(*local_store->secret);
  ASSERT_TRUE(local_stored);
  EXPECT_EQ(local_stored->client_id, local_client);
  EXPECT_NE(local_stored->refresh_token, local_refresh) << "the rotated token is kept under the local item";
  // The switch first shows no sign-in, never the hosted quota beside the local sign-in.
  auto events = h->shell.events_named("account-state");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().payload["connected"], false);
  EXPECT_EQ(events.front().payload["quota"], nullptr);

  // And back: the hosted sign-in is restored from the token it left in its item.
  h->shell.clear_events();
  ASSERT_TRUE(choose("talvira"));
  ASSERT_TRUE(connected_with("free"));
  // One more token request, because the access token left memory with the switch and the stored
  // refresh token has to be traded again.
  EXPECT_EQ(requests_to("/desktop/oauth/token").size(), hosted_tokens + 1);
  EXPECT_EQ(parse_credential(*local_store->secret)->refresh_token, local_stored->refresh_token);

  // Signing out ends only the chosen service's sign-in.
  ASSERT_TRUE(h->invoke("sign_out"));
  // The hosted service is the chosen one at this point, so its item goes, while the local item
  // stays and the local service sees no revoke.
  EXPECT_FALSE(store->secret.has_value());
  EXPECT_TRUE(local_store->secret.has_value());
  EXPECT_EQ(local_script.revoked.size(), 0u);
}

TEST_F(ServiceSwitchTest, ThisComputerConnectsWithoutABrowserAndPairsAgainWhenItsSignInIsGone) {
  start_up();
  // Chosen: connected at once with the secret, no browser, no registration.
  h->shell.clear_events();
  ASSERT_TRUE(choose("local"));
  ASSERT_TRUE(connected_with("local"));
  EXPECT_TRUE(h->shell.opened_urls().empty());
  EXPECT_EQ(local_requests_to("/desktop/oauth/register"), 0u);
  // Pairing uses the token endpoint itself: this one request trades the secret for a credential,
  // so no registration comes before it.
  EXPECT_EQ(local_requests_to("/desktop/oauth/token"), 1u);
  auto paired = parse_credential(local_store->secret.value_or(""));
  ASSERT_TRUE(paired);
  EXPECT_TRUE(local_script.holds_refresh_token(paired->refresh_token));
  for (const auto& r : this_computer.requests()) {
    EXPECT_EQ(r.target.find(kSecret), std::string::npos) << "the secret travels in the body only";
  }

  // The service lost what it issued (its folder was emptied): the next token is a new
  // pairing, with no message for the user.
  local_script.change([](local_service::Accounts& a) {
    a.access_tokens.clear();
    a.refresh_tokens.clear();
  });
  {
    // The lock guards the session, and nothing should hold it now. The inner block releases it
    // before refresh_quota runs, which needs the same session.
    auto guard = state().auth_lock.try_lock();
    ASSERT_TRUE(guard);
    // Marks the access token as expired, so the next command has to go through the refresh that
    // the emptied service will refuse.
    state().auth_session->expires_at = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(h->invoke("refresh_quota"));
  // One pairing from before, plus the refused refresh and the new pairing, makes 3.
  EXPECT_EQ(local_requests_to("/desktop/oauth/token"), 3u) << "a refused refresh, then a pairing";
  EXPECT_NE(parse_credential(*local_store->secret)->client_id, paired->client_id);

  // Signed out, the sign-in button connects again without a browser.
  ASSERT_TRUE(h->invoke("sign_out"));
  EXPECT_FALSE(local_store->secret.has_value());
  h->shell.clear_events();
  ASSERT_TRUE(h->invoke("start_login"));
  ASSERT_TRUE(connected_with("local"));
  EXPECT_TRUE(h->shell.opened_urls().empty());

  // Without a readable secret there is nothing to trade: one sentence, naming the folder
  // looked in (the service may keep its files in another one).
  ASSERT_TRUE(h->invoke("sign_out"));
  std::filesystem::remove(folder / "pairing-secret");
  h->shell.clear_events();
  // The command itself succeeds even though no secret can be read. The failure arrives later as an
  // account event, which is why it is polled for.
  ASSERT_TRUE(h->invoke("start_login"));
  ASSERT_TRUE(eventually([&] {
    auto events = h->shell.events_named("account-state");
    return !events.empty() && events.back().payload["error"] == pairing_secret_unreadable(folder);
  }));
}

// Each case builds one arrangement of files, and the read must either return the exact secret or
// give the same single message. Apart from the first, each case is meant to fail for one reason
// only.
TEST(PairingSecret, IsReadOnlyFromAPrivateFileOfThisUser) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/talvira-pairing-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  const fs::path file = folder / "pairing-secret";
  const std::string secret(43, 's');
  struct Case {
    const char* what;
    std::function<void()> make;
    bool readable;
  } cases[] = {
      {"a private file",
       [&] {
         // The mode is set explicitly after writing, because the mode of a newly created file
         // depends on the umask of whoever runs the tests.
         std::ofstream(file) << secret;
         ::chmod(file.c_str(), 0600);
       },
       true},
      {"missing", [] {}, false},
      {"empty",
       [&] {
         // The braces matter: with parentheses this statement would declare a new variable called
         // `file` and create nothing.
         std::ofstream{file};
         ::chmod(file.c_str(), 0600);
       },
       false},
      {"too long",
       [&] {
         // 300 characters with correct permissions, so only the length can cause the refusal; the
         // 43 of the first case are accepted.
         std::ofstream(file) << std::string(300, 's');
         ::chmod(file.c_str(), 0600);
       },
       false},
      {"readable by others",
       [&] {
         std::ofstream(file) << secret;
         ::chmod(file.c_str(), 0644);
       },
       false},
      {"a link to a private file",
       [&] {
         std::ofstream(folder / "elsewhere") << secret;
         ::chmod((folder / "elsewhere").c_str(), 0600);
         // The target would be accepted if it were the file itself, having the same content and
         // mode 0600, so the refusal is due to the link.
         fs::create_symlink(folder / "elsewhere", file);
       },
       false},
      {"a folder open to others",
       [&] {
         // The file is as private as in the first case. Only the folder's 0755 differs, which
         // shows that the folder's mode is checked as well.
         std::ofstream(file) << secret;
         ::chmod(file.c_str(), 0600);
         ::chmod(pattern, 0755);
       },
       false},
      {"a fifo", [&] { ::mkfifo(file.c_str(), 0600); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(pattern, 0700);
    // Each case starts from an empty folder with mode 0700. Removing a link removes only the link,
    // so its target needs a removal of its own; a name that does not exist is not an error.
    fs::remove(file);
    fs::remove(folder / "elsewhere");
    c.make();
    // In the fifo case this call must also return: an ordinary blocking open for reading would
    // wait there for a writer that does not come.
    Result<std::string> read = read_pairing_secret(folder);
    EXPECT_EQ(read.has_value(), c.readable);
    if (read) EXPECT_EQ(*read, secret);
    else EXPECT_EQ(read.error(), pairing_secret_unreadable(folder));
  }
  fs::remove_all(folder);
}

TEST_F(ServiceSwitchTest, SwitchingIsRefusedWhileItCannotWork) {
  // Creates the state without the restore, so no background sign-in changes `connecting` or the
  // account while the refusals are tested.
  create_state();
  // A browser sign-in under way belongs to the service it began with.
  state().connecting = true;
  auto refused = choose("local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Finish signing in in your browser first.");
  EXPECT_EQ(state().settings.get().service, "talvira");
  // Each obstacle is removed before the next is set, so that every refusal below has a single
  // possible cause.
  state().connecting = false;

  // A result still waiting at the hosted service would be out of reach from the other one.
  state().pending_result_id.set(std::string(32, 'a'));
  refused = choose("local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Recover or discard the pending result before changing the dictation service.");
  EXPECT_EQ(state().settings.get().service, "talvira");
  state().pending_result_id.set(std::nullopt);

  // The local service is still listening, so the refusal comes from the missing program and not
  // from a failed connection. Rebuilding also discards the state, hence the second create_state().
  rebuild("/nonexistent/talvira-local-service");
  create_state();
  refused = choose("local");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLocalServiceNotInstalled);
  EXPECT_EQ(state().settings.get().service, "talvira");
  // Covers only the attempt after the rebuild, since the earlier harness took its events with it:
  // a refused change announces no settings.
  EXPECT_TRUE(h->shell.events_named("settings-state").empty());
}

}  // namespace
}  // namespace talvira

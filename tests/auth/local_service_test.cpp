// Reaching the dictation service on this computer: nothing is started when it already
// listens, one sentence when it is not installed, and otherwise the program is started at
// the addresses the app expects, detached from the app, and waited for; requests to it are
// trusted through the CA it made, for loopback hosts only, and follow no redirect.
#include "auth/local_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "account_fixture.h"
#include "auth/access_token.h"
#include "auth/quota.h"
#include "core/http_client.h"
#include "core/loopback_trust.h"
#include "local_service/user_certificate.h"
#include "spine/service_client.h"
#include "support/fake_shell.h"
#include "support/loopback_squatter.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::run_task;

// Two different ports that nothing listens on (both held open while they are chosen).
std::pair<std::uint16_t, std::uint16_t> free_ports() {
  boost::asio::io_context io;
  const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
  boost::asio::ip::tcp::acceptor first(io, any), second(io, any);
  return {first.local_endpoint().port(), second.local_endpoint().port()};
}

// The process whose command line is exactly `argv`, or 0.
pid_t process_with(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str() == wanted) return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::unique_ptr<Harness> harness_for(std::optional<fs::path> program, std::uint16_t port, std::uint16_t page_port) {
  return std::make_unique<Harness>(std::vector<std::string>{}, [&](AppConfig& c) {
    c.local_service_program = program;
    c.local_api_base_url = "https://localhost:" + std::to_string(port);
    c.local_sign_in_base_url = "http://127.0.0.1:" + std::to_string(page_port);
  });
}

TEST(LocalService, NothingIsStartedWhenItListensAndNotInstalledIsOneSentence) {
  local_service::LocalService running;
  const std::uint16_t port = running.start();
  auto h = harness_for(fs::path("/nonexistent/talvira-local-service"), port, free_ports().first);
  h->app.create_state(Settings{}, std::nullopt);
  EXPECT_TRUE(run_task(*h, ensure_local_service(h->app)));
  EXPECT_FALSE(local_service_available(h->app.config()));
  running.stop();

  // Down now, and nothing to start.
  Status missing = run_task(*h, ensure_local_service(h->app));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kLocalServiceNotInstalled);
}

TEST(LocalService, StartsTheProgramDetachedAtTheAppsAddresses) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "talvira-local-service";
  ASSERT_TRUE(fs::exists(program)) << program;
  const auto [port, page_port] = free_ports();
  auto h = harness_for(program, port, page_port);
  h->app.create_state(Settings{}, std::nullopt);
  EXPECT_TRUE(local_service_available(h->app.config()));

  Status started = run_task(*h, ensure_local_service(h->app), std::chrono::seconds(60));
  const std::vector<std::string> argv{program.string(), "--port", std::to_string(port), "--page-port",
                                      std::to_string(page_port)};
  const pid_t service = process_with(argv);
  ASSERT_TRUE(started) << started.error();
  ASSERT_NE(service, 0) << "no process runs " << program;
  // Ended by this test, whatever it finds below.
  struct Stop {
    pid_t pid;
    ~Stop() { ::kill(pid, SIGTERM); }
  } stop{service};
  EXPECT_NE(parent_of(service), ::getpid()) << "the service is left to the system, not a child of the app";
  EXPECT_NE(::getsid(service), ::getsid(0)) << "the service runs in a session of its own";

  // A second call finds it listening and starts nothing more.
  EXPECT_TRUE(run_task(*h, ensure_local_service(h->app)));
  EXPECT_EQ(process_with(argv), service);

  // Ended since (a crash, a new login session): the next token refresh starts it again
  // instead of saying the service cannot be reached. It has never heard of this sign-in, so
  // the app pairs again with the secret the service keeps in the user's folder.
  ::kill(service, SIGTERM);
  for (int i = 0; i < 200 && process_with(argv) == service; ++i) usleep(50'000);
  ASSERT_NE(process_with(argv), service) << "the service did not end";
  h->app.state().auth_session = AuthSession{"client-1", "refresh-1", "", {}, "local"};
  Result<std::string> token = run_task(*h, get_access_token(h->app), std::chrono::seconds(60));
  const pid_t again = process_with(argv);
  ASSERT_NE(again, 0) << "the service was not started again";
  stop.pid = again;
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(h->app.state().auth_session->access_token, *token);
  EXPECT_NE(h->app.state().auth_session->client_id, "client-1");
}

// A service that still listens but no longer answers (stopped here, as one out of
// descriptors or hung would be; the kernel still takes connections for it): the check asks
// for its health, ends it and starts it again, instead of taking the open port for an answer.
TEST(LocalService, AServiceThatListensButDoesNotAnswerIsStartedAgain) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "talvira-local-service";
  const auto [port, page_port] = free_ports();
  auto h = harness_for(program, port, page_port);
  h->app.create_state(Settings{}, std::nullopt);
  Status started = run_task(*h, ensure_local_service(h->app), std::chrono::seconds(60));
  ASSERT_TRUE(started) << started.error();
  const std::vector<std::string> argv{program.string(), "--port", std::to_string(port), "--page-port",
                                      std::to_string(page_port)};
  const pid_t deaf = process_with(argv);
  ASSERT_NE(deaf, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { ::kill(pid, SIGKILL); }
  } stop{deaf};
  ASSERT_EQ(::kill(deaf, SIGSTOP), 0);

  Status again = run_task(*h, ensure_local_service(h->app), std::chrono::seconds(60));
  ASSERT_TRUE(again) << again.error();
  const pid_t restarted = process_with(argv);
  ASSERT_NE(restarted, 0) << "no service runs";
  stop.pid = restarted;
  EXPECT_NE(restarted, deaf) << "the service that did not answer is still the one listening";
  h->app.state().auth_session = AuthSession{"client-1", "refresh-1", "", {}, "local"};
  Result<std::string> token = run_task(*h, get_access_token(h->app), std::chrono::seconds(60));
  EXPECT_TRUE(token) << token.error();
  if (restarted != deaf) ::kill(deaf, SIGKILL);
}

// Another program holds the service's port and shows a certificate the app refuses: the
// sign-in, the allowance and the pairing say so, with the port, instead of "could not reach".
TEST(LocalService, AnotherProgramOnItsPortIsNamedWithThePort) {
  testing::LoopbackSquatter squatter("127.0.0.1");
  auto h = harness_for(fs::path("/nonexistent/talvira-local-service"), squatter.port(), free_ports().first);
  h->app.create_state(Settings{}, std::nullopt);
  h->app.state().settings.with([](Settings& s) { s.service = "local"; });
  const std::string sentence = "Another program holds port " + std::to_string(squatter.port()) +
                               " on this computer in place of the dictation service, so Talvira refused its "
                               "certificate; close that program, then try again.";
  auto failure = [](const auto& outcome) { return outcome ? std::string("no failure") : outcome.error(); };
  h->app.state().auth_session = AuthSession{"client-1", "refresh-1", "", {}, "local"};
  EXPECT_EQ(failure(run_task(*h, get_access_token(h->app))), sentence);
  h->app.state().auth_session = AuthSession{"client-1", "refresh-1", "access-1",
                                            std::chrono::steady_clock::now() + std::chrono::hours(1), "local"};
  EXPECT_EQ(failure(run_task(*h, fetch_quota(h->app))), sentence);
}

// The app looks for the service's CA in its own idea of the service's folder; where the
// service keeps its files elsewhere (a systemd user manager with another XDG_DATA_HOME),
// the refusal of its certificate names the folder looked in.
TEST(LocalService, ACertificateRefusedWithoutTheServicesCaNamesTheFolderLookedIn) {
  testing::LoopbackSquatter service_elsewhere("127.0.0.1");
  auto h = harness_for(fs::path("/nonexistent/talvira-local-service"), service_elsewhere.port(), free_ports().first);
  h->app.create_state(Settings{}, std::nullopt);
  const fs::path folder = "/nonexistent-data-home/talvira-local-service";
  set_loopback_ca_file(folder / "ca.pem");
  h->app.state().auth_session = AuthSession{"client-1", "refresh-1", "", {}, "local"};
  auto token = run_task(*h, get_access_token(h->app));
  set_loopback_ca_file(std::nullopt);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Talvira could not check the certificate of the dictation service on port " +
                               std::to_string(service_elsewhere.port()) + ", as it found no usable CA in " +
                               folder.string() +
                               "; if the service keeps its files in another folder (another XDG_DATA_HOME), give "
                               "Talvira and the service the same one.");
}

TEST(LocalService, RequestsReachItThroughItsOwnCaOnlyAndFollowNoRedirect) {
  char pattern[] = "/tmp/talvira-local-trust-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  auto made = local_service::load_or_make_user_certificate(root / "talvira-local-service");
  ASSERT_TRUE(made) << made.error();
  const local_service::TlsIdentity& identity = *made;
  const fs::path ca = root / "talvira-local-service" / "ca.pem";
  Runtime runtime;
  // One GET through the process's HTTP client.
  auto get = [&runtime](const std::string& url) {
    auto promise = std::make_shared<std::promise<HttpResponse>>();
    auto future = promise->get_future();
    runtime.spawn([](std::string url, std::shared_ptr<std::promise<HttpResponse>> done) -> Task<void> {
      HttpRequest request;
      request.url = std::move(url);
      done->set_value(co_await http_client().send(std::move(request)));
    }(url, promise));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  };

  local_service::LocalService service(identity);
  const std::string port = std::to_string(service.start());
  service.route("GET", "/desktop/quota", [](const local_service::Request&) {
    return local_service::Response{200, "application/json", "{}", {}};
  });
  service.route("GET", "/moved", [&](const local_service::Request&) {
    return local_service::Response{
        302, "text/plain", "", {{"Location", "https://localhost:" + port + "/desktop/quota"}}};
  });

  // Without the CA the certificate is unknown.
  EXPECT_EQ(get("https://localhost:" + port + "/desktop/quota").outcome, HttpResponse::Outcome::NotSent);

  set_loopback_ca_file(ca);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    HttpResponse answer = get(std::string("https://") + host + ":" + port + "/desktop/quota");
    EXPECT_EQ(answer.outcome, HttpResponse::Outcome::Complete) << host;
    EXPECT_EQ(answer.status, 200) << host;
  }
  HttpResponse moved = get("https://localhost:" + port + "/moved");
  EXPECT_EQ(moved.outcome, HttpResponse::Outcome::Complete);
  EXPECT_EQ(moved.status, 302) << "a redirect is not followed under the local CA";
  service.stop();
  set_loopback_ca_file(std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace talvira

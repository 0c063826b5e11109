// Connections to "localhost" go where the dictation service on this computer listens,
// 127.0.0.1, whatever address the resolver names first; and a loopback peer whose
// certificate is refused is reported with its port.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include "core/http_client.h"
#include "core/websocket_client.h"
#include "local_service/upgrade.h"
#include "support/loopback_squatter.h"

namespace talvira {
namespace {

constexpr const char* kInNamespace = "TALVIRA_TEST_LOCALHOST_IPV6_FIRST";

template <class T>
T run(Task<T> task) {
  Runtime runtime;
  std::promise<T> answer;
  auto future = answer.get_future();
  runtime.spawn([](Task<T> task, std::promise<T>& out) -> Task<void> { out.set_value(co_await std::move(task)); }(
                                                           std::move(task), answer));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("no answer");
  return future.get();
}

// Through a client of its own: the process's client may have been ended by another test.
HttpResponse get(std::string url) {
  HttpClient client;
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(10);
  return run([](HttpClient& client, HttpRequest request) -> Task<HttpResponse> {
    co_return co_await client.send(std::move(request));
  }(client, std::move(request)));
}

// The first message of a stream to `port`, or the connection's failure.
Task<std::expected<std::string, ConnectError>> first_message(std::uint16_t port) {
  auto stream =
      co_await WebSocketConnection::connect("localhost", std::to_string(port), "/stream", {}, std::chrono::seconds(10));
  if (!stream) co_return std::unexpected(stream.error());
  auto message = co_await (*stream)->next(std::chrono::seconds(10));
  co_return message ? message->payload : std::string();
}

// The dictation service's stand-in: one page and one stream, both saying who answers.
void answer_as_the_service(local_service::LocalService& service) {
  service.route("GET", "/who", [](const local_service::Request&) {
    return local_service::Response{200, "text/plain", "the service", {}};
  });
  local_service::route_upgrade(
      service, "/stream",
      [](local_service::TlsStream& tls, local_service::UpgradeRequest& request) -> asio::awaitable<void> {
        boost::beast::websocket::stream<local_service::TlsStream&> ws(tls);
        auto [accepted] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accepted) co_return;
        ws.text(true);
        std::string who = "the service";
        (void)co_await ws.async_write(asio::buffer(who), asio::as_tuple(asio::use_awaitable));
      });
}

// Runs this test again in a mount namespace of its own where /etc/hosts names ::1 first
// for "localhost" (Debian's and Ubuntu's default); false when this system allows none.
bool rerun_with_ipv6_localhost_first(const std::string& test_name, int& status) {
  const std::string hosts = (std::filesystem::temp_directory_path() / "talvira-hosts-XXXXXX").string();
  std::string path = hosts;
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  const std::string lines = "::1 localhost\n127.0.0.1 localhost\n";
  const bool written = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::close(fd);
  if (!written) return false;
  const std::string filter = "--gtest_filter=" + test_name;
  const uid_t uid = ::geteuid();
  const std::string uid_map = "0 " + std::to_string(uid) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
  // Between fork and exec only calls that allocate nothing: other threads may hold locks.
  auto put = [](const char* file, const std::string& text) {
    const int out = ::open(file, O_WRONLY);
    const bool done = out >= 0 && ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (out >= 0) ::close(out);
    return done;
  };
  const std::string deny = "deny";
  std::vector<std::string> variables{std::string(kInNamespace) + "=1"};
  for (char** v = environ; *v; ++v) variables.emplace_back(*v);
  std::vector<char*> environment;
  for (auto& v : variables) environment.push_back(v.data());
  environment.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int flags = CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0) ::_exit(77);
    if (uid != 0 && !(put("/proc/self/setgroups", deny) && put("/proc/self/uid_map", uid_map) &&
                      put("/proc/self/gid_map", gid_map)))
      ::_exit(77);
    // Nothing mounted here reaches the rest of the system.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    char* const args[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    ::execve("/proc/self/exe", args, environment.data());
    ::_exit(127);
  }
  status = -1;
  if (child > 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::filesystem::remove(path);
  return child > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 77);
}

TEST(LoopbackAddress, LocalhostReachesTheServiceWhereAnotherProgramHoldsIpv6) {
  if (!std::getenv(kInNamespace)) {
    int status = 0;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!rerun_with_ipv6_localhost_first(std::string(test->test_suite_name()) + "." + test->name(), status))
      GTEST_SKIP() << "this system gives no mount namespace for a changed /etc/hosts";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed with ::1 first for localhost";
    return;
  }
  // The resolver of this namespace names ::1 first.
  addrinfo* found = nullptr;
  const addrinfo hints{.ai_flags = 0, .ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
  ASSERT_EQ(::getaddrinfo("localhost", "443", &hints, &found), 0);
  const int first_family = found->ai_family;
  ::freeaddrinfo(found);
  ASSERT_EQ(first_family, AF_INET6);

  local_service::LocalService service;
  answer_as_the_service(service);
  const std::uint16_t port = service.start();
  testing::LoopbackSquatter squatter("::1", port);

  HttpResponse answer = get("https://localhost:" + std::to_string(port) + "/who");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "the service");
  EXPECT_EQ(run(first_message(port)).value_or("no stream"), "the service");
  EXPECT_EQ(squatter.connections(), 0u);
  service.stop();
}

TEST(LoopbackAddress, ARefusedCertificateOnLoopbackNamesItsPort) {
  testing::LoopbackSquatter squatter("127.0.0.1");
  HttpResponse answer = get("https://localhost:" + std::to_string(squatter.port()) + "/who");
  EXPECT_EQ(answer.outcome, HttpResponse::Outcome::NotSent);
  EXPECT_EQ(answer.refused_loopback_port, squatter.port());
  auto streamed = run(first_message(squatter.port()));
  EXPECT_EQ(streamed, std::unexpected(ConnectError::CertificateRefused));

  // Nothing that listens at all is no certificate.
  const std::uint16_t closed = [] {
    testing::LoopbackSquatter gone("127.0.0.1");
    return gone.port();
  }();
  HttpResponse unanswered = get("https://localhost:" + std::to_string(closed) + "/who");
  EXPECT_EQ(unanswered.outcome, HttpResponse::Outcome::NotSent);
  EXPECT_EQ(unanswered.refused_loopback_port, std::nullopt);
  EXPECT_EQ(run(first_message(closed)), std::unexpected(ConnectError::Failed));
}

}  // namespace
}  // namespace talvira

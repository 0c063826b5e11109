// The process's HTTP client: a service on this computer is reached directly whatever the
// proxy settings say, while other hosts follow them; and quitting with a request in flight:
// the HTTP thread must be out of libcurl (and gone) before the process's exit-time clean-up
// frees the TLS library under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/http_client.h"
#include "local_service/local_service.h"
#include "support/mute_listener.h"

namespace talvira {
namespace {

int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// One request through the process's HTTP client, awaited on `runtime`.
HttpResponse send(Runtime& runtime, const std::string& url) {
  auto promise = std::make_shared<std::promise<HttpResponse>>();
  auto future = promise->get_future();
  HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(5);
  runtime.spawn([](HttpRequest request, std::shared_ptr<std::promise<HttpResponse>> done) -> Task<void> {
    done->set_value(co_await http_client().send(std::move(request)));
  }(std::move(request), promise));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST(HttpClient, ALoopbackServiceIsReachedDirectlyWhateverTheProxySettingsSay) {
  local_service::LocalService service;  // answers every path 404 over TLS
  const std::uint16_t port = service.start();
  std::string dead_proxy;
  {
    testing::MuteListener closed;
    dead_proxy = "http://127.0.0.1:" + closed.port();
  }
  Runtime runtime;
  const char* variables[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"};
  const struct {
    const char* what;
    std::vector<std::pair<const char*, std::string>> set;
  } cases[] = {
      {"https_proxy", {{"https_proxy", dead_proxy}}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", dead_proxy}}},
      {"ALL_PROXY", {{"ALL_PROXY", dead_proxy}}},
      {"all_proxy with an empty no_proxy", {{"all_proxy", dead_proxy}, {"no_proxy", ""}}},
      {"https_proxy with no_proxy naming another host", {{"https_proxy", dead_proxy}, {"NO_PROXY", "example.com"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : variables) ::unsetenv(name);
    for (const auto& [name, value] : c.set) ::setenv(name, value.c_str(), 1);
    for (const char* host : {"localhost", "127.0.0.1"}) {
      const HttpResponse answer = send(runtime, "https://" + std::string(host) + ":" + std::to_string(port) + "/x");
      EXPECT_TRUE(answer.sent()) << host;
      EXPECT_EQ(answer.status, 404) << host;
    }
  }

  // Any other host still goes through the proxy it is given.
  testing::MuteListener proxy;
  for (const char* name : variables) ::unsetenv(name);
  ::setenv("https_proxy", ("http://127.0.0.1:" + proxy.port()).c_str(), 1);
  std::thread asking([&] { (void)send(runtime, "https://api.talvira.test/desktop/quota"); });
  int connection = -1;
  for (int i = 0; i < 1000 && connection < 0; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    connection = proxy.take_waiting();
  }
  ASSERT_GE(connection, 0) << "the request did not reach the proxy";
  std::string said;
  for (int i = 0; i < 500 && said.find("\r\n") == std::string::npos; ++i) {
    char buffer[256];
    const ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(connection);
  asking.join();
  ::unsetenv("https_proxy");
  EXPECT_TRUE(said.starts_with("CONNECT api.talvira.test:443 ")) << said;
  EXPECT_TRUE(runtime.stop());
  service.stop();
}

// Last in this file: it ends the process's HTTP client for good.
TEST(HttpClient, StoppingWithARequestInFlightEndsTheHttpThread) {
  testing::MuteListener mute;  // takes the connection, never answers the TLS handshake
  Runtime runtime;
  HttpRequest request;
  request.url = "https://127.0.0.1:" + mute.port() + "/";
  runtime.spawn([](HttpRequest request) -> Task<void> {
    (void)co_await http_client().send(std::move(request));
  }(std::move(request)));
  // The connection reaches the listener's queue once the transfer runs.
  int accepted = -1;
  for (int i = 0; i < 1000 && accepted < 0; ++i) {
    accepted = mute.take_waiting();
    if (accepted < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(accepted, 0) << "the request never connected";
  EXPECT_EQ(threads_named("http"), 1);

  EXPECT_TRUE(runtime.stop());
  EXPECT_TRUE(stop_http_client(std::chrono::seconds(10)));
  EXPECT_EQ(threads_named("http"), 0) << "the HTTP thread outlived the stop";
  ::close(accepted);
}

}  // namespace
}  // namespace talvira

// Quitting with a request in flight: the HTTP thread must be out of libcurl (and gone)
// before the process's exit-time clean-up frees the TLS library under it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/http_client.h"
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

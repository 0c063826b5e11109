// Reaching the dictation service on this computer: nothing is started when it already
// listens, one sentence when it is not installed, and otherwise the program is started at
// the addresses the app expects, detached from the app, and waited for.
#include "auth/local_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "account_fixture.h"
#include "support/fake_shell.h"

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
  devservice::DevService running;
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
}

}  // namespace
}  // namespace talvira

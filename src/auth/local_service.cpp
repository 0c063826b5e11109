#include "auth/local_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "spine/service_client.h"

extern char** environ;

namespace talvira {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgramName = "talvira-local-service";
constexpr const char* kUnitName = "talvira-local-service.service";
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kPollPeriod = std::chrono::milliseconds(200);
// A service that answers takes milliseconds for its health on loopback.
constexpr auto kHealthLimit = std::chrono::milliseconds(3000);
// How long a service that was asked to end may take before it is made to.
constexpr auto kEndLimit = std::chrono::seconds(3);

std::uint16_t port_of(const std::string& address, std::uint16_t otherwise) {
  auto url = boost::urls::parse_absolute_uri(address);
  if (!url || !url->has_port()) return otherwise;
  return url->port_number();
}

std::uint16_t local_port(const AppConfig& config) { return port_of(config.local_api_base_url, 443); }

// A connection to the service's port on loopback is accepted (loopback answers at once).
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The inode of the socket listening on 127.0.0.1:port, from the kernel's table; 0 if none.
unsigned long listening_inode(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
    if (local == wanted && state == "0A") return inode;  // 0A: listening
  }
  return 0;
}

// The process of this user that holds the socket listening on 127.0.0.1:port, when it is a
// talvira-local-service program; 0 otherwise. Other users' processes cannot be looked into.
pid_t own_service_on(std::uint16_t port) {
  const unsigned long inode = listening_inode(port);
  if (inode == 0) return 0;
  const std::string socket_name = "socket:[" + std::to_string(inode) + "]";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    // An upgraded program shows its old file as "... (deleted)".
    if (error || !exe.filename().string().starts_with(kProgramName)) continue;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", error)) {
      if (fs::read_symlink(fd.path(), error) == socket_name) return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// Ends this user's service that listens on the port but does not answer: asked first (and
// woken, should it be stopped), then made to. True once nothing listens there any more.
bool end_deaf_service(std::uint16_t port) {
  const pid_t service = own_service_on(port);
  if (service == 0) return false;
  ::kill(service, SIGTERM);
  ::kill(service, SIGCONT);
  for (int signal : {0, SIGKILL}) {
    if (signal != 0) ::kill(service, signal);
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (listening_inode(port) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return listening_inode(port) == 0;
}

std::optional<fs::path> own_folder() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return exe.parent_path();
}

bool is_program(const fs::path& path) { return ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path); }

// Runs `argv` (an absolute program path first) with no input or output and waits for it;
// true when it exits with status 0.
bool run_and_wait(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The user's systemd starts the unit; false when there is no systemd user instance.
bool start_unit() {
  for (const char* systemctl : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (is_program(systemctl)) return run_and_wait({systemctl, "--user", "--no-block", "start", kUnitName});
  }
  return false;
}

// Starts the program in a session of its own, detached from the app: it keeps serving after
// the app quits, as the user unit would. The intermediate child exits at once and is reaped
// here, so the service is never the app's child and no zombie is left behind. Between fork
// and exec only async-signal-safe calls are made; everything else is prepared before.
bool start_program(const fs::path& program, std::uint16_t port, std::uint16_t page_port) {
  const std::string path = program.string();
  const std::string port_text = std::to_string(port);
  const std::string page_text = std::to_string(page_port);
  char* const args[] = {const_cast<char*>(path.c_str()),      const_cast<char*>("--port"),
                        const_cast<char*>(port_text.c_str()), const_cast<char*>("--page-port"),
                        const_cast<char*>(page_text.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    // The session's leader exits at once; the hang-up that may bring must not end the
    // service (as for any daemon started this way, the service ignores hang-ups).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, nullptr);
    const pid_t service = ::fork();
    if (service != 0) ::_exit(service < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);  // nothing of the app's stays open in the service
    ::execve(path.c_str(), args, environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<fs::path> local_service_program(const AppConfig& config) {
  if (config.local_service_program) {
    if (is_program(*config.local_service_program)) return config.local_service_program;
    return std::nullopt;
  }
  auto folder = own_folder();
  if (!folder) return std::nullopt;
  fs::path beside = *folder / kProgramName;
  if (is_program(beside)) return beside;
  return std::nullopt;
}

std::optional<fs::path> local_service_folder(const AppConfig* config) {
  if (config && config->local_service_folder) return config->local_service_folder;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    return fs::path(data) / "talvira-local-service";
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return fs::path(home) / ".local/share/talvira-local-service";
  return std::nullopt;
}

std::optional<fs::path> local_service_ca_file() {
  auto folder = local_service_folder();
  if (!folder) return std::nullopt;
  return *folder / "ca.pem";
}

bool local_service_unit_installed() {
  std::vector<fs::path> folders = {"/etc/systemd/user", "/usr/lib/systemd/user", "/usr/local/lib/systemd/user"};
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    folders.emplace_back(fs::path(config) / "systemd/user");
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    folders.emplace_back(fs::path(home) / ".config/systemd/user");
  }
  std::error_code error;
  for (const auto& folder : folders) {
    if (fs::exists(folder / kUnitName, error)) return true;
  }
  return false;
}

bool local_service_available(const AppConfig& config) { return local_service_program(config).has_value(); }

Task<Status> ensure_local_service(App& app) {
  const AppConfig& config = app.config();
  const std::uint16_t port = local_port(config);
  auto probing = app.runtime().run_blocking([port] { return listening(port); });
  if (co_await std::move(probing)) {
    // An open port is not an answer: the kernel takes connections for a service that no
    // longer serves them (out of descriptors, hung). Its health says whether it answers.
    HttpRequest health;
    health.url = service_url(service_addresses(config, "local"), "/desktop/health");
    health.timeout = kHealthLimit;
    HttpResponse answer = co_await http_client().send(std::move(health));
    // Another program on the port is named by the request that meets it.
    if (answer.sent() || answer.refused_loopback_port) co_return Status{};
    auto ending = app.runtime().run_blocking([port] { return end_deaf_service(port); });
    if (!co_await std::move(ending)) co_return fail(kLocalServiceDoesNotAnswer);
  }

  auto program = local_service_program(config);
  if (!program) co_return fail(kLocalServiceNotInstalled);
  // The unit when the user's systemd has one (it then owns the service's life and its
  // output); otherwise the program itself.
  // The program is told the addresses the app expects; the unit serves the default ones,
  // which are the app's too.
  const std::uint16_t page_port = port_of(config.local_sign_in_base_url, 80);
  auto starting = app.runtime().run_blocking(
      [program = *program, explicit_program = config.local_service_program.has_value(), port, page_port] {
        if (!explicit_program && local_service_unit_installed() && start_unit()) return true;
        return start_program(program, port, page_port);
      });
  if (!co_await std::move(starting)) co_return fail(kLocalServiceDidNotStart);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kPollPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    auto probe = app.runtime().run_blocking([port] { return listening(port); });
    if (co_await std::move(probe)) co_return Status{};
  }
  co_return fail(kLocalServiceDidNotStart);
}

}  // namespace talvira

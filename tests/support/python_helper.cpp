/*
 * Starts Python helper scripts as child processes for tests and stops them again. A start spawns
 * the interpreter with its standard output on a pipe and returns the pid only after the script has
 * printed its ready line; a child that misses it is ended before the throw. The caller owns the
 * returned pid and must pass it to end_helper_process, which also reaps it.
 */
#include "support/python_helper.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace talvira::testing {
namespace {

// Debian's interpreter, which has python3-gi (a python3 earlier on PATH may not).
constexpr const char* kPython = "/usr/bin/python3";

// Reads the child's standard output until it says "ready"; false at the deadline or EOF.
bool wait_ready(int fd, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  std::string seen;
  // Polls in 100 ms slices so the deadline is checked even while the child is silent.
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    // Output accumulates because one line may arrive split over two reads, such as "rea" then
    // "dy\n".
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("ready\n") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

pid_t start_python_helper(const std::string& script, const std::vector<std::string>& args, const std::string& what) {
  if (!std::getenv("TALVIRA_TEST_ENV")) throw std::runtime_error("run this suite through scripts/test-env");
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words{kPython, (std::filesystem::path(__FILE__).parent_path() / script).string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into words, which must stay unchanged until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that exits early gives EOF instead of a full 20 s
  // wait.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("could not start the " + what);
  }
  bool ready = wait_ready(out[0], std::chrono::seconds(20));
  close(out[0]);
  if (!ready) {
    end_helper_process(pid);
    throw std::runtime_error("the " + what + " did not come up");
  }
  return pid;
}

void end_helper_process(pid_t pid) {
  // A stopped process would not act on SIGTERM until continued.
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    // Nonzero means the child was reaped or cannot be waited for; 100 tries of 20 ms make the 2 s.
    if (waitpid(pid, &status, WNOHANG) != 0) return;
    usleep(20'000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

}  // namespace talvira::testing

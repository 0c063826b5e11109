#pragma once
// Helpers for tests on the test environment's X display: xterm windows whose typed input
// lands in a file, and shell commands run with a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "output/active_window.h"
#include "support/fake_shell.h"

extern char** environ;

namespace talvira::testing {

// Runs a shell command (with a 10 s limit) and returns its standard output.
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(("timeout 10 " + command).c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An xterm whose keyboard input goes unchanged (no echo, no line editing, no signal keys,
// so a control character typed by accident shows up as itself) into a file.
class Terminal {
 public:
  explicit Terminal(const std::string& title) : title_(title) {
    static int counter = 0;
    output_ = std::filesystem::temp_directory_path() /
              ("talvira-term-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".txt");
    std::filesystem::remove(output_);
    const std::string script = "stty -icanon -echo -isig -ixon -ixoff; exec cat > '" + output_.string() + "'";
    std::vector<std::string> args = {"env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-title", title_, "-e", "sh", "-c",
                                     script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "env", nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(output_) && find_window(); }, std::chrono::seconds(20)))
        << "xterm " << title_ << " did not come up";
    activate();
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(output_);
  }

  std::uint32_t window() const { return window_; }
  std::string typed() const { return read_file(output_); }
  void activate() {
    shell_output("xdotool windowactivate --sync " + std::to_string(window_));
    EXPECT_TRUE(eventually([&] { return active_window_id() == window_; }, std::chrono::seconds(10)))
        << title_ << " did not become the active window";
  }
  // Waits until at least `size` bytes arrived; false after the deadline.
  bool wait_for_bytes(std::size_t size) const {
    return eventually([&] { return typed().size() >= size; }, std::chrono::seconds(20));
  }

 private:
  bool find_window() {
    std::string id = shell_output("xdotool search --name '^" + title_ + "$'");
    if (id.empty()) return false;
    window_ = static_cast<std::uint32_t>(std::stoul(id));
    return true;
  }

  std::string title_;
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::uint32_t window_ = 0;
};

}  // namespace talvira::testing

// Typing throughput on Wayland through the desktop's RemoteDesktop portal into a real
// application (foot on headless mutter). Run inside `scripts/test-env --wayland`; the
// portal's consent dialog is answered through mutter's remote-desktop interface. Prints
// characters per second until delivery returned (every portal reply in) and until foot
// had received the whole text.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "output/delivery.h"
#include "output/wayland_typing.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"

extern char** environ;

namespace {

using namespace talvira;
using Clock = std::chrono::steady_clock;

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

std::size_t received(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

int main() {
  if (!std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "run inside scripts/test-env --wayland\n");
    return 2;
  }
  testing::Harness h;
  if (!h.setup()) return 1;
  bool gtk = false;
  h.shell.run_on_main([&] {
    gtk = gtk_init_check(nullptr, nullptr);
    for (int i = 0; gtk && i < 20; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10'000);
    }
  });
  if (!gtk) return 1;
  install_wayland_typing(h.app, WaylandTypingDevices{std::make_shared<testing::MemorySecretStore>(),
                                                     desktop_keymap_keysyms});
  const auto support = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "support";
  pid_t answerer = spawn({"/usr/bin/python3", (support / "answer_portal_dialog.py").string(), "4"});
  auto allowed = h.invoke("request_insertion_permission");
  waitpid(answerer, nullptr, 0);
  if (!allowed) {
    std::fprintf(stderr, "consent: %s\n", allowed.error().c_str());
    return 1;
  }

  const auto output = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "bench-foot.txt";
  pid_t foot = spawn({"foot", "sh", "-c", "stty -icanon -echo -isig -ixon; exec cat > '" + output.string() + "'"});
  while (!std::filesystem::exists(output)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::string text;
  const std::string line = "The quick brown fox jumps over the lazy dog, 0123456789.\n";
  while (text.size() < 2000) text += line;
  for (int run = 0; run < 3; ++run) {
    const std::size_t before = received(output);
    const auto start = Clock::now();
    json outcome = deliver_text(h.app, text, "insert", {});
    const auto returned = Clock::now();
    const auto limit = returned + std::chrono::seconds(30);
    while (received(output) < before + text.size() && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto arrived = Clock::now();
    const double to_return = std::chrono::duration<double>(returned - start).count();
    const double to_arrive = std::chrono::duration<double>(arrived - start).count();
    std::printf("%zu chars, %s: %.0f chars/s until delivery returned, %.0f chars/s until foot had all (%zu of %zu)\n",
                text.size(), outcome["message"].get<std::string>().c_str(), text.size() / to_return,
                text.size() / to_arrive, received(output) - before, text.size());
  }
  kill(foot, SIGTERM);
  waitpid(foot, nullptr, 0);
  return 0;
}

#include "support/gnome_desktop.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "output/wayland_typing.h"
#include "support/memory_secret_store.h"

extern char** environ;

namespace talvira::testing {
namespace {

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0 ? pid : -1;
}

}  // namespace

bool start_gtk_on_main(Harness& h) {
  bool gtk = false;
  h.shell.run_on_main([&] {
    gtk = gtk_init_check(nullptr, nullptr);
    // The application's GTK loop would dispatch these; here they are dispatched once.
    for (int i = 0; gtk && i < 20; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10'000);
    }
  });
  return gtk;
}

Result<json> allow_typing_through_dialog(Harness& h) {
  install_wayland_typing(h.app, WaylandTypingDevices{std::make_shared<MemorySecretStore>(), desktop_keymap_keysyms});
  const auto script = std::filesystem::path(__FILE__).parent_path() / "answer_portal_dialog.py";
  // The dialog takes a moment to map and take the focus after Start.
  pid_t answerer = spawn({"/usr/bin/python3", script.string(), "4"});
  auto answer = h.invoke("request_insertion_permission");
  if (answerer > 0) waitpid(answerer, nullptr, 0);
  return answer;
}

Foot::Foot(std::filesystem::path output) : output_(std::move(output)) {
  pid_ = spawn({"foot", "sh", "-c", "stty -icanon -echo -isig -ixon; exec cat > '" + output_.string() + "'"});
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(output_) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The shell opened the file; foot has mapped its window and holds the focus by now.
  std::this_thread::sleep_for(std::chrono::seconds(3));
}

Foot::~Foot() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string Foot::received() const {
  std::ifstream in(output_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace talvira::testing

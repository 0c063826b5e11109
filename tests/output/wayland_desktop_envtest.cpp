// Typing on a real GNOME desktop: headless mutter, xdg-desktop-portal with its GNOME
// backend, and foot as the target, from `scripts/test-env --wayland`. The consent dialog
// is answered through mutter's own remote-desktop interface, as a user's keys would. The
// text is read back from what foot received. Skipped on the X11 test desktop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "output/delivery.h"
#include "output/wayland_typing.h"
#include "permissions/permissions.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"

extern char** environ;

namespace talvira {
namespace {

using testing::eventually;
using testing::Harness;

std::filesystem::path support_script(const char* name) {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "support" / name;
}

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json delivery(bool inserted, bool copied, const char* message) {
  return json{{"inserted", inserted}, {"copied", copied}, {"message", message}};
}

TEST(WaylandDesktop, AfterOneConsentTranscriptsArriveExactlyAndUnmappableTextTypesNothing) {
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("TALVIRA_TEST_ENV"))
    GTEST_SKIP() << "needs the headless GNOME desktop of scripts/test-env --wayland";
  ASSERT_STREQ(std::getenv("XDG_SESSION_TYPE"), "wayland");

  Harness h;
  ASSERT_TRUE(h.setup());
  // GDK on the fake main thread, where the application's own Wayland connection lives.
  bool gtk = false;
  h.shell.run_on_main([&] {
    gtk = gtk_init_check(nullptr, nullptr);
    // The seat and its keymap arrive as events; the application's GTK loop would dispatch
    // them, here they are dispatched once.
    for (int i = 0; gtk && i < 20; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      g_usleep(10'000);
    }
  });
  ASSERT_TRUE(gtk);
  install_wayland_typing(h.app, WaylandTypingDevices{std::make_shared<testing::MemorySecretStore>(),
                                                     desktop_keymap_keysyms});
  ASSERT_TRUE(eventually([&] { return build_permissions(h.app)["insertion"] == "not_granted"; }))
      << "the desktop's portal offers a keyboard";

  pid_t answerer = spawn({"/usr/bin/python3", support_script("answer_portal_dialog.py").string(), "4"});
  auto allowed = h.invoke("request_insertion_permission");
  waitpid(answerer, nullptr, 0);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ((*allowed)["insertion"], "granted");

  const auto output = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "foot-received.txt";
  pid_t foot = spawn({"foot", "sh", "-c", "stty -icanon -echo -isig -ixon; exec cat > '" + output.string() + "'"});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(output); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // foot maps and takes the focus

  const std::string first = "Hello, Wayland! It's 12:30 (ok?) ~/a_b+c=d\nsecond line\ttabbed\n";
  EXPECT_EQ(deliver_text(h.app, first, "insert", {}), delivery(true, false, "ready"));
  EXPECT_TRUE(eventually([&] { return read_file(output) == first; })) << "received: " << read_file(output);

  // The default US layout has no "€": nothing of this text may arrive.
  EXPECT_EQ(deliver_text(h.app, "costs 5 €\n", "insert", {}), delivery(false, false, "clipboard_required"));
  const std::string sentinel = "end\n";
  EXPECT_EQ(deliver_text(h.app, sentinel, "insert", {}), delivery(true, false, "ready"));
  EXPECT_TRUE(eventually([&] { return read_file(output) == first + sentinel; })) << "received: " << read_file(output);

  stop(foot);
}

}  // namespace
}  // namespace talvira

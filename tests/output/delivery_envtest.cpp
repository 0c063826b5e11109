// Text delivery into a real X application (xterm under openbox on Xvfb), read back from
// what the application received, and the real GTK clipboard read back with xclip.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "core/glib_post.h"
#include "output/active_window.h"
#include "output/delivery.h"
#include "output/gtk_clipboard.h"
#include "support/fake_shell.h"
#include "support/x_desktop.h"

namespace talvira {
namespace {

using testing::Harness;
using testing::shell_output;
using testing::Terminal;

// Sends text through deliver_text and compares the reported outcome with the bytes a terminal
// received and with the clipboard. A test captures the focus target first and delivers later, and
// what happens in between decides whether anything is typed. Keystrokes arrive asynchronously, so
// tests wait for a byte count before comparing, and pause before concluding that nothing came.
// Clipboard calls stay in the fake shell unless a test routes them to GTK, which runs on one
// dedicated thread.
json delivery(bool inserted, bool copied, const char* message) {
  return json{{"inserted", inserted}, {"copied", copied}, {"message", message}};
}

// GTK on a thread of its own for the whole test program, standing in for the main thread.
class GtkThread {
 public:
  // Made on first use and never deleted, in keeping with its detached thread, whose main loop
  // nothing here quits.
  static GtkThread& instance() {
    static GtkThread* gtk = new GtkThread();
    return *gtk;
  }
  template <class F>
  auto run(F fn) {
    using R = decltype(fn());
    // packaged_task can only be moved; the shared pointer makes the posted lambda copyable and
    // keeps the task alive until it has run.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    post_to_context(nullptr, [task] { (*task)(); });
    // A timeout is only recorded as a failure. The get that follows still waits for the result,
    // and rethrows whatever fn threw.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return result.get();
  }

 private:
  GtkThread() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([&ready] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
      // Reported before the loop starts, because g_main_loop_run blocks. The constructor waits for
      // this value, so GTK has been initialised, or has failed to, before the first caller gets
      // the instance.
      ready.set_value(ok);
      g_main_loop_run(loop);
    });
    thread_.detach();
    EXPECT_TRUE(started.get()) << "GTK could not open the display";
  }
  std::thread thread_;
};

std::string clipboard_via_xclip() { return shell_output("xclip -o -selection clipboard"); }

// A harness of its own for each test, so a clipboard backend or a forced failure set on its shell
// stays within that test.
struct Fixture {
  Harness h;
  Fixture() { (void)h.setup(); }
  json deliver_now(const std::string& text, std::string_view output, const FocusTarget& target) {
    return deliver_text(h.app, text, output, target);
  }
};

TEST(DeliveryOnX11, ActiveWindowIsTheOneTheDesktopReports) {
  Terminal terminal("talvira-active");
  EXPECT_EQ(active_window_id(), terminal.window());
  // The second opinion comes from xdotool, which prints the id followed by a newline.
  EXPECT_EQ(shell_output("xdotool getactivewindow"), std::to_string(terminal.window()) + "\n");
}

// Each text goes into the same terminal right after the one before, so each reads on from
// it: with a space where the language puts one.
TEST(DeliveryOnX11, TypedTextArrivesExactly) {
  Fixture f;
  Terminal terminal("talvira-typing");
  struct Case {
    const char* name;
    std::string text;
    const char* joined_with;  // typed in front of the text
  };
  const Case cases[] = {
      {"ascii", "Hello, World! 123 (a+b)=c; \"quoted\" ~/path_x", ""},
      {"accents", "héllo àéîõü ÀÉÎÕÜ ñ ç", " "},
      {"sharp s", "Straße ß", " "},
      {"capitals", "ÀÉÎÕÜ ÆØ ΔΣ ЖЯ Ÿ", " "},
      {"cjk", "漢字とかな 한국어", ""},
      {"emoji", "ok 😀👍 done", " "},
      {"line break", "one\ntwo\n", " "},
      {"after a line break", "three", ""},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = terminal.typed().size();
    FocusTarget target = capture_focus_target(f.h.app, "insert");
    ASSERT_EQ(target.window, terminal.window());
    EXPECT_EQ(f.deliver_now(c.text, "insert", target), delivery(true, false, "ready"));
    const std::string expected = c.joined_with + c.text;
    ASSERT_TRUE(terminal.wait_for_bytes(before + expected.size())) << "received: " << terminal.typed().substr(before);
    EXPECT_EQ(terminal.typed().substr(before), expected);
    all += expected;
  }
  EXPECT_EQ(terminal.typed(), all);
}

// More distinct characters without a key than there are spare key codes to bind them to,
// typed back to back.
TEST(DeliveryOnX11, LongTextWithManyDistinctUnboundCharacters) {
  Fixture f;
  Terminal terminal("talvira-long");
  std::string text;
  const char* words[] = {"天地玄黄宇宙洪荒", "日月盈昃辰宿列张", "寒来暑往秋收冬藏", "Ærøskøbing",
                         "Ďábelské Ňůžky",   "Ελληνικά ΑΒΓΔ",    "Жёлтый ЩИТ",       "🙂🚀🌍🎉",
                         "闰余成岁律吕调阳", "云腾致雨露结为霜"};
  for (int round = 0; round < 2; ++round)
    for (const char* word : words) text += std::string(word) + " ";
  FocusTarget target = capture_focus_target(f.h.app, "insert");
  EXPECT_EQ(f.deliver_now(text, "insert", target), delivery(true, false, "ready"));
  ASSERT_TRUE(terminal.wait_for_bytes(text.size())) << "received: " << terminal.typed();
  EXPECT_EQ(terminal.typed(), text);
}

TEST(DeliveryOnX11, WindowSwitchDuringRecordingTypesNothing) {
  Fixture f;
  Terminal first("talvira-first");
  Terminal second("talvira-second");
  first.activate();
  FocusTarget target = capture_focus_target(f.h.app, "both");
  second.activate();
  // With "insert" the text goes nowhere once the focus has moved. With "both" it still reaches the
  // clipboard, so the user does not lose it.
  EXPECT_EQ(f.deliver_now("not for you", "insert", target), delivery(false, false, "focus_changed"));
  EXPECT_EQ(f.deliver_now("still not", "both", target), delivery(false, true, "focus_changed"));
  EXPECT_EQ(f.h.shell.clipboard_text(), "still not");
  // Give a stray key event time to arrive before checking that none did.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(first.typed(), "");
  EXPECT_EQ(second.typed(), "");
}

TEST(DeliveryOnX11, OwnMainWindowActiveAtStartTypesNothing) {
  Fixture f;
  Terminal terminal("talvira-own");
  // The active window does not change in this test. The fake shell's focused main window is what
  // has to stop the typing.
  f.h.shell.with_window("main", [](testing::FakeWindow& w) { w.focused = true; });
  FocusTarget target = capture_focus_target(f.h.app, "insert");
  EXPECT_TRUE(target.main_window_focused);
  EXPECT_EQ(f.deliver_now("secret", "insert", target), delivery(false, false, "focus_changed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(terminal.typed(), "");
}

// The user still holds the dictation shortcut's modifiers when the text arrives; typed as
// they are, "ca" would reach the target as Control+C, Control+A.
TEST(DeliveryOnX11, HeldModifiersDoNotTurnTextIntoShortcuts) {
  Fixture f;
  Terminal terminal("talvira-held");
  FocusTarget target = capture_focus_target(f.h.app, "insert");

  shell_output("xdotool keydown ctrl keydown alt");
  auto delivered = std::async(std::launch::async, [&] { return f.deliver_now("cat", "insert", target); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shell_output("xdotool keyup alt keyup ctrl");
  EXPECT_EQ(delivered.get(), delivery(true, false, "ready"));
  ASSERT_TRUE(terminal.wait_for_bytes(3));

  // Held for longer than delivery waits: the modifiers are released for the typing run
  // (which reads on from the first with a space).
  shell_output("xdotool keydown ctrl");
  EXPECT_EQ(f.deliver_now("ace", "insert", target), delivery(true, false, "ready"));
  shell_output("xdotool keyup ctrl");
  ASSERT_TRUE(terminal.wait_for_bytes(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(terminal.typed(), "cat ace");
}

TEST(DeliveryOnX11, BothTypesThenLeavesTheTextOnTheRealClipboard) {
  GtkThread& gtk = GtkThread::instance();
  Fixture f;
  f.h.shell.set_clipboard_backend(
      [&gtk](const std::string& text) { return gtk.run([&] { return gtk_clipboard_set_text(text); }); });
  Terminal terminal("talvira-both");
  const std::string text = "both: Grüße 漢字 😀";
  FocusTarget target = capture_focus_target(f.h.app, "both");
  EXPECT_EQ(f.deliver_now(text, "both", target), delivery(true, true, "ready"));
  ASSERT_TRUE(terminal.wait_for_bytes(text.size()));
  EXPECT_EQ(terminal.typed(), text);
  // Still on offer after delivery returned, read by another client.
  EXPECT_EQ(clipboard_via_xclip(), text);
}

TEST(DeliveryOnX11, ClipboardFailureInBothKeepsTheTypedText) {
  Fixture f;
  Terminal terminal("talvira-noclip");
  // Only the clipboard step is made to fail. The outcome then reports the typed text as inserted
  // together with the clipboard's error, not a failure of the whole delivery.
  f.h.shell.fail_operation("clipboard_set");
  FocusTarget target = capture_focus_target(f.h.app, "both");
  EXPECT_EQ(f.deliver_now("typed anyway", "both", target), delivery(true, false, "clipboard_failed"));
  // "typed anyway" is 12 bytes long.
  ASSERT_TRUE(terminal.wait_for_bytes(12));
  EXPECT_EQ(terminal.typed(), "typed anyway");
}

TEST(GtkClipboard, TextStaysOnOfferAndIsReplaced) {
  GtkThread& gtk = GtkThread::instance();
  EXPECT_TRUE(gtk.run([] { return gtk_clipboard_open(); }));
  EXPECT_TRUE(gtk.run([] { return gtk_clipboard_set_text("first ß"); }));
  // X keeps no copy of a selection: its owner answers each request. The GTK loop must therefore
  // still be running while xclip asks from another process.
  EXPECT_EQ(clipboard_via_xclip(), "first ß");
  // Setting the text again must replace the first offer, and the line break must come back
  // unchanged.
  EXPECT_TRUE(gtk.run([] { return gtk_clipboard_set_text("second\nline"); }));
  EXPECT_EQ(clipboard_via_xclip(), "second\nline");
}

}  // namespace
}  // namespace talvira

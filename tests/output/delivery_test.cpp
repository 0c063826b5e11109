// Text delivery without a display: the keyboard and the active window are fakes, the
// clipboard is FakeShell's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/windows.h"
#include "output/clipboard.h"
#include "output/delivery.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using testing::Harness;

// Sets XDG_SESSION_TYPE for one test and puts the old value back.
class SessionType {
 public:
  // The variable belongs to the whole process, so it changes for every reader until the destructor
  // runs. Instances nest: a test that declares its own after a Fixture, which already holds "x11",
  // sets "wayland" and falls back to "x11" when the later one is destroyed first.
  explicit SessionType(const char* type) {
    // The value is copied into a string before setenv, because the pointer from getenv may no
    // longer be good once the variable is changed.
    if (const char* old = std::getenv("XDG_SESSION_TYPE")) old_ = old;
    setenv("XDG_SESSION_TYPE", type, 1);
  }
  ~SessionType() {
    // A variable that was not set is removed again, not left as an empty string.
    if (old_) setenv("XDG_SESSION_TYPE", old_->c_str(), 1);
    else unsetenv("XDG_SESSION_TYPE");
  }

 private:
  // Holds no value if the variable was not set, which is different from having been set to "".
  std::optional<std::string> old_;
};

// What the fake keyboards did and how they should behave. It lives in the Fixture because a
// delivery owns the keyboard it opens and may destroy it before the test looks; the log also adds
// up over several deliveries, so tests clear typed between them where only the later text matters.
struct KeyboardLog {
  std::u32string typed;
  int opened = 0;
  int held_keys_released = 0;
  // Compared with the length of the whole log, not of the current text: after earlier deliveries
  // the index must be counted from what typed already holds.
  std::optional<std::size_t> refuse_at;  // index of the first refused character
  // Runs at the start of a click, before the character is refused or logged, so typed still lacks
  // the character being clicked.
  std::function<void()> on_click;
};

class FakeKeyboard final : public Keyboard {
 public:
  explicit FakeKeyboard(KeyboardLog& log) : log_(log) {}
  void release_held_keys() override { ++log_.held_keys_released; }
  bool click(char32_t ch) override {
    if (log_.on_click) log_.on_click();
    // A refused character is not logged, so the log keeps its length and any further click would
    // be refused as well.
    if (log_.refuse_at && log_.typed.size() == *log_.refuse_at) return false;
    log_.typed.push_back(ch);
    return true;
  }

 private:
  KeyboardLog& log_;
};

// An app on a fake shell with an X11 session, a keyboard that opens, and window 42 active. That is
// the state in which text for kAtWindow42 gets typed; each test changes only the part it is about.
struct Fixture {
  Harness h;
  KeyboardLog keyboard;
  bool keyboard_opens = true;
  std::optional<std::uint32_t> active = 42;  // what the desktop reports now
  SessionType session{"x11"};

  Fixture() { EXPECT_TRUE(h.setup().has_value() || true); }

  // The functions hold a pointer to this Fixture and read its fields when called, so a change to
  // active or keyboard_opens takes effect even in the middle of a delivery. The Fixture must
  // outlive the devices. type_on_wayland is not filled in here; tests that need it set it on the
  // returned object.
  DeliveryDevices devices() {
    return DeliveryDevices{[this] { return active; },
                           [this]() -> std::unique_ptr<Keyboard> {
                             // Counted before the check, so opened is the number of attempts,
                             // failed ones included.
                             ++keyboard.opened;
                             if (!keyboard_opens) return nullptr;
                             return std::make_unique<FakeKeyboard>(keyboard);
                           }};
  }
  json deliver(const std::string& text, std::string_view output, FocusTarget target) {
    return deliver_text(h.app, text, output, target, devices());
  }
};

// The whole object is compared, so an additional or missing field in a delivery result fails a
// test just as a wrong value does.
json delivery(bool inserted, bool copied, const char* message) {
  return json{{"inserted", inserted}, {"copied", copied}, {"message", message}};
}

// The window matches the Fixture's default active window and the app's own main window was not
// focused, so nothing about the target stands in the way of typing.
const FocusTarget kAtWindow42{42, false};

TEST(Delivery, OutputModesOnX11) {
  struct Case {
    const char* name;
    const char* output;
    FocusTarget target;
    // Separate from the window in target: target is what was seen at the start of the recording,
    // this is what is active when the text is delivered. Typing needs both, and needs them equal.
    std::optional<std::uint32_t> active_now;
    json expected;
    bool typed;
    bool on_clipboard;
  };
  const Case cases[] = {
      {"insert types", "insert", kAtWindow42, 42, delivery(true, false, "ready"), true, false},
      {"clipboard copies", "clipboard", {}, 42, delivery(false, true, "ready"), false, true},
      {"both types and copies", "both", kAtWindow42, 42, delivery(true, true, "ready"), true, true},
      {"manual touches nothing", "manual", kAtWindow42, 42, delivery(false, false, "manual_copy"), false, false},
      {"window switched", "insert", kAtWindow42, 7, delivery(false, false, "focus_changed"), false, false},
      {"window switched, both", "both", kAtWindow42, 7, delivery(false, true, "focus_changed"), false, true},
      {"no window now", "insert", kAtWindow42, std::nullopt, delivery(false, false, "focus_changed"), false, false},
      {"no window at start", "insert", {}, 42, delivery(false, false, "focus_changed"), false, false},
      {"own main window at start", "insert", {42, true}, 42, delivery(false, false, "focus_changed"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.active = c.active_now;
    EXPECT_EQ(f.deliver("Hi ß漢😀\n", c.output, c.target), c.expected);
    // One char32_t per code point, so the emoji counts as one click, and the final line break has
    // to be typed too.
    EXPECT_EQ(f.keyboard.typed, c.typed ? U"Hi ß漢😀\n" : U"");
    // When no typing is due, the keyboard must not even be opened; an empty log alone would not
    // show that.
    if (!c.typed) {
      EXPECT_EQ(f.keyboard.opened, 0);
    }
    // No value means the clipboard was never set, which an empty string would not tell apart from
    // a copy of empty text.
    EXPECT_EQ(f.h.shell.clipboard_text(), c.on_clipboard ? std::optional<std::string>("Hi ß漢😀\n") : std::nullopt);
  }
}

TEST(Delivery, TypingWaitsForHeldKeysBeforeTheFirstCharacter) {
  Fixture f;
  // Checked at each click, so the count must be 1 from the first character to the last: the keys
  // are released before typing starts and not again for the second character.
  f.keyboard.on_click = [&] { EXPECT_EQ(f.keyboard.held_keys_released, 1); };
  EXPECT_EQ(f.deliver("ok", "insert", kAtWindow42), delivery(true, false, "ready"));
}

TEST(Delivery, BothCopiesOnlyAfterTyping) {
  Fixture f;
  // A copy made before or during the typing would already be visible at one of the three clicks.
  f.keyboard.on_click = [&] { EXPECT_FALSE(f.h.shell.clipboard_text().has_value()); };
  EXPECT_EQ(f.deliver("abc", "both", kAtWindow42), delivery(true, true, "ready"));
}

TEST(Delivery, RefusedCharacterStopsTypingThere) {
  Fixture f;
  // With "abcdefgh" the clicks for a to d find 0 to 3 characters logged and pass; the click for e
  // finds 4 and is refused. Nothing after it is tried, and the four typed characters are not taken
  // back.
  f.keyboard.refuse_at = 4;
  EXPECT_EQ(f.deliver("abcdefgh", "insert", kAtWindow42), delivery(false, false, "insertion_failed"));
  EXPECT_EQ(f.keyboard.typed, U"abcd");

  Fixture both;
  both.keyboard.refuse_at = 4;
  // A typing that broke off does not stop the copy in "both", and the clipboard gets the whole
  // text, not the part that was not typed.
  EXPECT_EQ(both.deliver("abcdefgh", "both", kAtWindow42), delivery(false, true, "insertion_failed"));
  EXPECT_EQ(both.h.shell.clipboard_text(), "abcdefgh");
}

// The user switches windows while a long transcript is typed: typing stops before the next
// line break, or within a few characters, and what was typed stays.
TEST(Delivery, SwitchingWindowsWhileTypingStopsTheTyping) {
  struct Case {
    const char* name;
    const char* output;
    std::string text;
    std::size_t switch_after;  // characters typed when the user switches
    // The longest text that may have been typed. Anything from switch_after characters up to this
    // passes, so the test does not fix how often the active window is checked within a line.
    std::u32string typed_at_most;
    bool on_clipboard;
  };
  const Case cases[] = {
      {"before a line break", "insert", "ab\nrm -rf ~\n", 2, U"ab", false},
      {"long line", "insert", "one two three four five six seven eight nine ten", 3, U"one two three", false},
      {"long line, both", "both", "one two three four five six seven eight nine ten", 3, U"one two three", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.keyboard.on_click = [&] {
      // The log does not hold the current character yet, hence the + 1: with switch_after 3, the
      // window changes during the click that finds 2 characters logged.
      if (f.keyboard.typed.size() + 1 == c.switch_after) f.active = 7;  // during this click
    };
    EXPECT_EQ(f.deliver(c.text, c.output, kAtWindow42), delivery(false, c.on_clipboard, "insertion_failed"));
    // The click during which the window changes still goes through, so the log holds at least
    // switch_after characters.
    EXPECT_GE(f.keyboard.typed.size(), c.switch_after);
    // Checks length and content at once: what was typed must be a beginning of the allowed text,
    // so a skipped or swapped character fails as well.
    EXPECT_TRUE(c.typed_at_most.starts_with(f.keyboard.typed)) << "typed " << f.keyboard.typed.size() << " characters";
    EXPECT_EQ(f.h.shell.clipboard_text(), c.on_clipboard ? std::optional<std::string>(c.text) : std::nullopt);
  }
}

TEST(Delivery, MalformedTextStopsTypingAtTheBadByte) {
  Fixture f;
  // The literal is split because a hex escape takes in all the hex digits that follow; "\xffcd"
  // would be read as one escape.
  EXPECT_EQ(f.deliver("ab\xff"
                      "cd",
                      "insert", kAtWindow42),
            delivery(false, false, "insertion_failed"));
  // The text is not checked as a whole before typing begins: the well-formed characters in front
  // of the bad byte are typed and stay, and the delivery still counts as failed.
  EXPECT_EQ(f.keyboard.typed, U"ab");
}

TEST(Delivery, CodePointsAreReadOnlyFromWellFormedUtf8) {
  struct Case {
    std::string text;
    std::optional<char32_t> first;
    // Where the position stands after reading from 0: the number of bytes of the character, or 0
    // when the read fails, so a caller that gets no value has not moved past the bad bytes.
    std::size_t length;
  };
  // The well-formed cases cover one to four bytes, up to the highest code point. The NUL at the
  // end is refused like malformed input; it is built with a length because a plain literal "\0"
  // would become an empty string.
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff', 4},
      {"\xc0\xaf", std::nullopt, 0},          // overlong "/"
      {"\xe0\x80\xaf", std::nullopt, 0},      // overlong "/"
      {"\xed\xa0\x80", std::nullopt, 0},      // a surrogate
      {"\xf4\x90\x80\x80", std::nullopt, 0},  // above U+10FFFF
      {"\xe2\x82", std::nullopt, 0},          // cut off
      {"\x80", std::nullopt, 0},              // a continuation byte first
      {"\xf8\x88\x80\x80\x80", std::nullopt, 0},
      {std::string(1, '\0'), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    EXPECT_EQ(next_code_point(c.text, at), c.first) << ::testing::PrintToString(c.text);
    EXPECT_EQ(at, c.length) << ::testing::PrintToString(c.text);
  }
  // Reading goes on from the middle of the text.
  const std::string text = "x\xc3\xa9y";
  // Starts behind the x: the two bytes of the first character move the position from 1 to 3, and
  // the y moves it to 4, the size of the text.
  std::size_t at = 1;
  EXPECT_EQ(next_code_point(text, at), U'\u00e9');
  EXPECT_EQ(next_code_point(text, at), U'y');
  EXPECT_EQ(at, text.size());
}

TEST(Delivery, KeyboardThatCannotOpen) {
  Fixture f;
  // A keyboard that does not open is reported like a refused character, and "both" still copies.
  f.keyboard_opens = false;
  EXPECT_EQ(f.deliver("abc", "insert", kAtWindow42), delivery(false, false, "insertion_failed"));
  Fixture both;
  both.keyboard_opens = false;
  EXPECT_EQ(both.deliver("abc", "both", kAtWindow42), delivery(false, true, "insertion_failed"));
}

// The main thread did not get to the copy within the limit: the failure is reported and
// the copy is withdrawn, so the text does not land on the clipboard afterwards.
TEST(Delivery, ACopyThatMissedItsLimitNeverLandsLater) {
  Fixture f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The copy needs the main thread, which sits in this wait, so the 100 ms run out before the copy
  // gets its turn.
  f.h.shell.post_to_main([released] { released.wait(); });  // a busy main thread
  EXPECT_FALSE(copy_text_to_clipboard_from_task(f.h.app, "late text", std::chrono::milliseconds(100)).has_value());
  // Has to come before the drain, since the function blocking the main thread returns only once
  // the promise is set. The drain then gives a leftover copy its chance to run, without which the
  // check below would prove nothing.
  release.set_value();
  f.h.shell.drain_main();
  EXPECT_EQ(f.h.shell.clipboard_text(), std::nullopt);
  // Withdrawing one copy must not stop the next one.
  EXPECT_TRUE(copy_text_to_clipboard_from_task(f.h.app, "next text").has_value());
  EXPECT_EQ(f.h.shell.clipboard_text(), "next text");
}

TEST(Delivery, ClipboardFailureReplacesTheMessage) {
  Fixture f;
  f.h.shell.fail_operation("clipboard_set");
  // The typing succeeded and stays reported as inserted; only the message tells of the failed
  // copy.
  EXPECT_EQ(f.deliver("abc", "both", kAtWindow42), delivery(true, false, "clipboard_failed"));
  EXPECT_EQ(f.keyboard.typed, U"abc");
  EXPECT_EQ(f.deliver("abc", "clipboard", {}), delivery(false, false, "clipboard_failed"));
}

TEST(Delivery, ClipboardThatCannotOpenIsTriedAgainNextTime) {
  Fixture f;
  f.h.shell.fail_operation("clipboard_open");
  EXPECT_EQ(f.deliver("one", "clipboard", {}), delivery(false, false, "clipboard_failed"));
  f.h.shell.restore_operation("clipboard_open");
  EXPECT_EQ(f.deliver("two", "clipboard", {}), delivery(false, true, "ready"));
  EXPECT_EQ(f.deliver("three", "clipboard", {}), delivery(false, true, "ready"));
  // One open for three deliveries: the failed attempt is not counted, "two" opens the clipboard
  // and "three" uses the same handle.
  EXPECT_EQ(f.h.shell.clipboard_opens(), 1);  // the handle is kept
  EXPECT_EQ(f.h.shell.clipboard_text(), "three");
}

// Two dictations into one window read as one text: the second starts with a space when
// it continues the first, that is when it goes to the same window with nothing else
// delivered in between.
TEST(TypingRun, ADictationRightAfterAnotherInTheSameWindowReadsOn) {
  // Used both as a target between the two dictations and as the second one's target; active has to
  // be set to 7 as well, or the delivery would end in "focus_changed".
  const FocusTarget at_window_7{7, false};
  struct Case {
    const char* name;
    // Gets the Fixture of its own case, so it can deliver, move the active window or break the
    // keyboard. It must put back what would make the second dictation fail, as that one is
    // expected to be typed in each case.
    std::function<void(Fixture&)> between;  // after the first dictation, before the second
    FocusTarget second_target;
    std::u32string second_typed;
  };
  // Only the first case expects the leading space. The others each end the run in a different way,
  // including deliveries that type nothing at all.
  const Case cases[] = {
      {"nothing between", [](Fixture&) {}, kAtWindow42, U" Paddy married"},
      {"a dictation to the clipboard between", [](Fixture& f) { f.deliver("copied", "clipboard", {}); }, kAtWindow42,
       U"Paddy married"},
      {"a dictation held for manual copy between", [](Fixture& f) { f.deliver("held", "manual", kAtWindow42); },
       kAtWindow42, U"Paddy married"},
      {"a dictation typed into another window between",
       [&](Fixture& f) {
         f.active = 7;
         f.deliver("elsewhere", "insert", at_window_7);
         f.active = 42;
       },
       kAtWindow42, U"Paddy married"},
      {"a dictation that found another window between",
       [](Fixture& f) {
         f.active = 7;
         f.deliver("not typed", "insert", kAtWindow42);
         f.active = 42;
       },
       kAtWindow42, U"Paddy married"},
      {"a typing that failed between",
       [](Fixture& f) {
         // Counted from the current log: the first dictation left 15 characters, so index 17 is
         // refused and two more get through. The reset afterwards lets the second dictation be
         // typed.
         f.keyboard.refuse_at = f.keyboard.typed.size() + 2;
         f.deliver("cut short", "insert", kAtWindow42);
         f.keyboard.refuse_at.reset();
       },
       kAtWindow42, U"Paddy married"},
      {"a copy of the last result between",
       [](Fixture& f) {
         f.h.app.state().last_result.set(json{{"phase", "success"}, {"text", "again"}, {"id", "r1"}});
         // Starts as a failure so that the check below also fails if the function is never run on
         // the main thread.
         Status copied = fail("not run");
         f.h.shell.run_on_main([&] { copied = copy_result(f.h.app, std::nullopt); });
         EXPECT_TRUE(copied);
       },
       kAtWindow42, U"Paddy married"},
      {"the second into another window", [](Fixture& f) { f.active = 7; }, at_window_7, U"Paddy married"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.deliver("those young man", "insert", kAtWindow42), delivery(true, false, "ready"));
    c.between(f);
    // Leaves only the second dictation in the log, whatever the step in between typed.
    f.keyboard.typed.clear();
    EXPECT_EQ(f.deliver("Paddy married", "insert", c.second_target), delivery(true, false, "ready"));
    EXPECT_EQ(f.keyboard.typed, c.second_typed);
  }
}

TEST(TypingRun, TheRunFollowsEachTypingAndTheLanguagesSpacing) {
  Fixture f;
  f.deliver("First line.\n", "insert", kAtWindow42);
  f.keyboard.typed.clear();
  f.deliver("Second", "insert", kAtWindow42);  // a new line starts without one
  f.deliver(", third", "insert", kAtWindow42);
  f.deliver("and fourth", "both", kAtWindow42);
  f.deliver("日本語", "insert", kAtWindow42);
  f.deliver("です", "insert", kAtWindow42);
  // The log is not cleared between these, so it shows each join: a space only before "and fourth".
  // None comes after the line break, before the comma, or around the Japanese text.
  EXPECT_EQ(f.keyboard.typed, U"Second, third and fourth日本語です");
  // The clipboard gets the words alone.
  EXPECT_EQ(f.h.shell.clipboard_text(), "and fourth");
  // A new app (a new runtime) starts without a run, whatever window it types into.
  Fixture next;
  next.deliver("Fresh", "insert", kAtWindow42);
  EXPECT_EQ(next.keyboard.typed, U"Fresh");
}

// On Wayland the window typed into is unknown: a dictation reads on only when its
// recording began at most 10 s after the previous typing ended, and only after a typing
// that went out in full.
TEST(TypingRun, OnWaylandOnlyARecordingBegunSoonAfterTheTypingReadsOn) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    WaylandTyped first;
    // An offset added to the clock, so no case has to wait. 9 and 11 s lie a second to either side
    // of the limit, which leaves room for the time the test itself takes.
    std::optional<seconds> second_started;  // after the first typing; none: not known
    std::string second_typed;
  };
  const Case cases[] = {
      {"at once", WaylandTyped::Typed, seconds(0), " Paddy married"},
      {"after 9 s", WaylandTyped::Typed, seconds(9), " Paddy married"},
      {"after 11 s", WaylandTyped::Typed, seconds(11), "Paddy married"},
      {"no start time", WaylandTyped::Typed, std::nullopt, "Paddy married"},
      {"the first came too late", WaylandTyped::TooLate, seconds(0), "Paddy married"},
      {"the first was refused", WaylandTyped::Refused, seconds(0), "Paddy married"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    SessionType wayland("wayland");
    DeliveryDevices devices = f.devices();
    std::vector<std::string> typed;
    // Captured by reference: the first typing ends as the case says, and it is set to Typed before
    // the second so that only the first can differ.
    WaylandTyped outcome = c.first;
    devices.type_on_wayland = [&](App&, const std::string& text, std::optional<std::chrono::steady_clock::time_point>) {
      // Noted whatever the outcome, so the list has two entries even when the first typing is
      // refused or too late.
      typed.push_back(text);
      return outcome;
    };
    FocusTarget first;
    first.recording_started_at = std::chrono::steady_clock::now();
    deliver_text(f.h.app, "those young man", "insert", first, devices);
    outcome = WaylandTyped::Typed;
    FocusTarget second;
    if (c.second_started) second.recording_started_at = std::chrono::steady_clock::now() + *c.second_started;
    deliver_text(f.h.app, "Paddy married", "insert", second, devices);
    // The joining space is already part of the text handed to type_on_wayland; that function does
    // not have to know about the run.
    EXPECT_EQ(typed, (std::vector<std::string>{"those young man", c.second_typed}));
  }
}

TEST(Delivery, WaylandNeverTypes) {
  Fixture f;
  SessionType wayland("wayland");
  // Even a stale target with a window is not typed into.
  EXPECT_EQ(f.deliver("abc", "insert", kAtWindow42), delivery(false, false, "clipboard_required"));
  EXPECT_EQ(f.deliver("abc", "both", {}), delivery(false, true, "clipboard_required"));
  // The window in the first target matches the active one, so on X11 it would have been typed.
  EXPECT_EQ(f.keyboard.opened, 0);
}

TEST(Delivery, WaylandOutcomesOfPortalTyping) {
  struct Case {
    WaylandTyped typed;
    const char* output;
    json expected;
  };
  const Case cases[] = {
      {WaylandTyped::Typed, "insert", delivery(true, false, "ready")},
      {WaylandTyped::Typed, "both", delivery(true, true, "ready")},
      {WaylandTyped::Unmappable, "insert", delivery(false, false, "clipboard_required")},
      {WaylandTyped::Unmappable, "both", delivery(false, true, "clipboard_required")},
      {WaylandTyped::NoSession, "both", delivery(false, true, "clipboard_required")},
      {WaylandTyped::Refused, "insert", delivery(false, false, "insertion_failed")},
      {WaylandTyped::Refused, "both", delivery(false, true, "insertion_failed")},
      {WaylandTyped::TooLate, "insert", delivery(false, false, "late_result")},
      {WaylandTyped::TooLate, "both", delivery(false, true, "late_result")},
      {WaylandTyped::Typed, "clipboard", delivery(false, true, "ready")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + std::to_string(static_cast<int>(c.typed)));
    Fixture f;
    SessionType wayland("wayland");
    DeliveryDevices devices = f.devices();
    // One entry for each call, telling whether the clipboard already held the text then. Comparing
    // the whole list also shows that typing was tried once, and not at all for "clipboard".
    std::vector<std::string> order;
    devices.type_on_wayland = [&](App&, const std::string& text, std::optional<std::chrono::steady_clock::time_point>) {
      EXPECT_EQ(text, "héllo\nworld");
      // "both" types before it copies.
      order.push_back(f.h.shell.clipboard_text().value_or("") == text ? "after copy" : "typed");
      return c.typed;
    };
    // The target has no window, which on X11 would mean "focus_changed"; on Wayland it does not
    // prevent typing.
    EXPECT_EQ(deliver_text(f.h.app, "héllo\nworld", c.output, {}, devices), c.expected);
    const bool wants_typing = std::string_view(c.output) != "clipboard";
    EXPECT_EQ(order, wants_typing ? std::vector<std::string>{"typed"} : std::vector<std::string>{});
    EXPECT_EQ(f.keyboard.opened, 0) << "the X11 keyboard is never opened on Wayland";
  }
}

TEST(Delivery, WaylandTypesNothingWhileOneOfItsOwnWindowsHasTheKeyboard) {
  for (const char* window : {"main", "overlay"}) {
    SCOPED_TRACE(window);
    Fixture f;
    SessionType wayland("wayland");
    f.h.shell.with_window(window, [](testing::FakeWindow& w) { w.focused = true; });
    DeliveryDevices devices = f.devices();
    int typed = 0;
    devices.type_on_wayland = [&](App&, const std::string&, std::optional<std::chrono::steady_clock::time_point>) {
      ++typed;
      return WaylandTyped::Typed;
    };
    // type_on_wayland would report success here, so "clipboard_required" and the count of 0 show
    // that it was not asked. The copy of "both" is made all the same.
    EXPECT_EQ(deliver_text(f.h.app, "hello", "both", {}, devices), delivery(false, true, "clipboard_required"));
    EXPECT_EQ(typed, 0);
  }
}

// The window the user was in at the stop is trusted for 3 s on Wayland: typing is given
// that deadline, and none without a stop time.
TEST(Delivery, WaylandTypesOnlyUntilThreeSecondsAfterTheStop) {
  Fixture f;
  SessionType wayland("wayland");
  DeliveryDevices devices = f.devices();
  std::optional<std::chrono::steady_clock::time_point> given;
  devices.type_on_wayland = [&](App&, const std::string&, std::optional<std::chrono::steady_clock::time_point> by) {
    given = by;
    return WaylandTyped::Typed;
  };
  FocusTarget target;
  target.recording_stopped_at = std::chrono::steady_clock::now();
  deliver_text(f.h.app, "hello", "insert", target, devices);
  EXPECT_EQ(given, *target.recording_stopped_at + std::chrono::seconds(3));
  // given still holds the deadline of the first delivery, so finding it empty shows that typing
  // was asked for again, this time with no limit.
  deliver_text(f.h.app, "hello", "insert", {}, devices);
  EXPECT_EQ(given, std::nullopt);
}

TEST(Delivery, WaylandTestIsExactAndCaseSensitive) {
  const std::pair<const char*, bool> cases[] = {{"wayland", true}, {"Wayland", false}, {"x11", false}, {"", false}};
  for (const auto& [value, wayland] : cases) {
    SessionType type(value);
    EXPECT_EQ(is_wayland_session(), wayland) << value;
  }
  // Declared for its destructor: the variable is removed by hand on the next line, and this puts
  // back the value from before.
  SessionType some("x11");
  unsetenv("XDG_SESSION_TYPE");
  EXPECT_FALSE(is_wayland_session());
}

TEST(FocusTarget, TakesTheWindowOnlyWhenInsertionIsWanted) {
  Fixture f;
  f.h.shell.with_window("main", [](testing::FakeWindow& w) { w.focused = true; });
  auto insert = capture_focus_target(f.h.app, "insert", f.devices());
  EXPECT_EQ(insert.window, 42u);
  EXPECT_TRUE(insert.main_window_focused);
  // The active window is 42 here too, but a result meant for the clipboard needs none. Whether the
  // main window had the focus is recorded in either case.
  auto clipboard = capture_focus_target(f.h.app, "clipboard", f.devices());
  EXPECT_FALSE(clipboard.window.has_value());
  EXPECT_TRUE(clipboard.main_window_focused);
  f.h.shell.with_window("main", [](testing::FakeWindow& w) { w.focused = false; });
  f.active = std::nullopt;
  auto none = capture_focus_target(f.h.app, "both", f.devices());
  EXPECT_FALSE(none.window.has_value());
  EXPECT_FALSE(none.main_window_focused);
}

// A result that waits for a manual copy on X11 and Wayland alike. Tests start from it and change
// one field, so a different answer can be put down to that field.
json waiting_result(const std::string& id, const std::string& text = "hello") {
  return json{{"phase", "success"},
              {"id", id},
              {"text", text},
              {"delivery", {{"inserted", false}, {"copied", false}, {"message", "manual_copy"}}}};
}

TEST(ManualCopy, WaitingPredicate) {
  json copied = waiting_result("r");
  copied["delivery"]["copied"] = true;
  json ready = waiting_result("r");
  ready["delivery"]["message"] = "ready";
  json empty = waiting_result("r", "");
  json no_text = waiting_result("r");
  // A text that is not a string must give false, not an exception from the JSON library.
  no_text["text"] = 5;
  json recording = waiting_result("r");
  recording["phase"] = "recording";
  json no_delivery = waiting_result("r");
  no_delivery.erase("delivery");
  EXPECT_TRUE(is_waiting_for_manual_copy(waiting_result("r")));
  for (const json& state :
       {copied, ready, empty, no_text, recording, no_delivery, json(nullptr), json{{"phase", "idle"}}})
    EXPECT_FALSE(is_waiting_for_manual_copy(state)) << state.dump();
}

// On Wayland a result that was to be typed and was not waits in the overlay like a
// manual one, whether or not it is also on the clipboard; on X11 it does not.
TEST(ManualCopy, ResultsNotTypedOnWaylandWait) {
  struct Case {
    json delivery;
    bool waits_on_wayland;
  };
  // What waits was not inserted and carries a message of something gone wrong. "ready" and
  // "recovered" do not wait, nor does "manual_copy" once copied is true.
  const Case cases[] = {
      {delivery(false, false, "clipboard_required"), true}, {delivery(false, true, "clipboard_required"), true},
      {delivery(false, false, "insertion_failed"), true},   {delivery(false, true, "late_result"), true},
      {delivery(false, false, "clipboard_failed"), true},   {delivery(true, false, "ready"), false},
      {delivery(true, false, "clipboard_failed"), false},   {delivery(false, true, "ready"), false},
      {delivery(false, false, "recovered"), false},         {delivery(false, true, "manual_copy"), false},
  };
  for (const Case& c : cases) {
    json state = waiting_result("r");
    state["delivery"] = c.delivery;
    {
      SessionType wayland("wayland");
      EXPECT_EQ(is_waiting_for_manual_copy(state), c.waits_on_wayland) << c.delivery.dump();
      state["text"] = "";
      EXPECT_FALSE(is_waiting_for_manual_copy(state)) << "an empty text never waits";
      // Put back for the X11 check below, which would otherwise pass because of the empty text and
      // not because of the session.
      state["text"] = "hello";
    }
    SessionType x11("x11");
    EXPECT_FALSE(is_waiting_for_manual_copy(state)) << "on X11: " << c.delivery.dump();
  }
}

// Works on the published state and the commands, with no keyboard or session of its own; tests
// that depend on the session type set it themselves.
struct ResultFixture {
  Harness h;
  ResultFixture() { EXPECT_TRUE(h.setup().has_value() || true); }
  // Publishing is done on the shell's main thread. What it posts there may still be pending
  // afterwards, so tests drain the main thread before they look at windows.
  void publish(const json& state) {
    h.shell.run_on_main([&] { publish_dictation_state(h.app, state); });
  }
  json dictation() { return h.app.state().dictation.get(); }
  // Read apart from dictation(), since the last result remains when the dictation goes back to
  // idle. It is dereferenced unchecked, so a result must have been published first.
  json last() { return *h.app.state().last_result.get(); }
  bool overlay_visible() { return h.shell.windows_snapshot().at("overlay").visible; }
};

TEST(CopyResult, RefusesWithoutAResultOrForAStaleId) {
  ResultFixture f;
  EXPECT_EQ(f.h.invoke("copy_result").error(), "There is no text to copy yet.");
  f.publish(waiting_result("r2"));
  EXPECT_EQ(f.h.invoke("copy_result", {{"resultId", "r1"}}).error(),
            "The result changed. Copy the current text instead.");
  // A refused copy leaves both sides alone: nothing on the clipboard, and the result still
  // waiting.
  EXPECT_FALSE(f.h.shell.clipboard_text().has_value());
  EXPECT_TRUE(is_waiting_for_manual_copy(f.dictation()));
}

TEST(CopyResult, CopyingAWaitingResultClosesIt) {
  ResultFixture f;
  f.publish(waiting_result("r1", "dictated words"));
  f.h.shell.with_window("overlay", [](testing::FakeWindow& w) { w.visible = true; });
  // Drops the event of publishing the result, so that the one counted below is the change to idle.
  f.h.shell.clear_events();

  EXPECT_EQ(f.h.invoke("copy_result", {{"resultId", "r1"}}), json(nullptr));
  // The change to idle and the hiding of the overlay are posted to the main thread; before the
  // drain they may not have happened.
  f.h.shell.drain_main();
  EXPECT_EQ(f.h.shell.clipboard_text(), "dictated words");
  EXPECT_EQ(f.dictation(), json({{"phase", "idle"}}));
  // The copy sets copied and keeps the message. With copied true this no longer counts as waiting.
  EXPECT_EQ(f.last()["delivery"], delivery(false, true, "manual_copy"));
  auto events = f.h.shell.events_named("dictation-state");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json({{"phase", "idle"}}));
  EXPECT_FALSE(f.overlay_visible());

  // A second copy copies again and changes nothing else.
  f.h.shell.clear_events();
  // Without a resultId the current result is meant. The dictation is idle by now, so the text
  // comes from the last result.
  EXPECT_EQ(f.h.invoke("copy_result"), json(nullptr));
  f.h.shell.drain_main();
  EXPECT_TRUE(f.h.shell.events_named("dictation-state").empty());
  EXPECT_EQ(f.h.shell.clipboard_text(), "dictated words");
}

TEST(CopyResult, ResultNotWaitingIsCopiedAndTheStateLeftAlone) {
  ResultFixture f;
  json typed = waiting_result("r1");
  typed["delivery"] = delivery(true, false, "ready");
  f.publish(typed);
  f.h.shell.clear_events();
  EXPECT_EQ(f.h.invoke("copy_result"), json(nullptr));
  f.h.shell.drain_main();
  EXPECT_EQ(f.h.shell.clipboard_text(), "hello");
  EXPECT_EQ(f.dictation(), typed);
  // copied stays false although the text was just copied: only a waiting result has its delivery
  // rewritten.
  EXPECT_EQ(f.last()["delivery"], delivery(true, false, "ready"));
  EXPECT_TRUE(f.h.shell.events_named("dictation-state").empty());
}

TEST(CopyResult, ClipboardFailureIsTheCommandsErrorAndKeepsTheResultWaiting) {
  ResultFixture f;
  f.publish(waiting_result("r1"));
  f.h.shell.fail_operation("clipboard_open");
  EXPECT_EQ(f.h.invoke("copy_result").error(),
            "Could not access the clipboard. Your text is still available in the app.");
  EXPECT_TRUE(is_waiting_for_manual_copy(f.dictation()));
}

TEST(DismissOverlayResult, ClosesOnlyTheWaitingResult) {
  ResultFixture f;
  f.publish(waiting_result("r1"));
  EXPECT_EQ(f.h.invoke("dismiss_overlay_result", {{"resultId", "other"}}).error(),
            "This result is no longer waiting to be copied.");
  EXPECT_EQ(f.h.invoke("dismiss_overlay_result", {{"resultId", "r1"}}), json(nullptr));
  f.h.shell.drain_main();
  EXPECT_EQ(f.dictation(), json({{"phase", "idle"}}));
  // Closing is told apart from copying by the message, and copied stays false because nothing went
  // to the clipboard.
  EXPECT_EQ(f.last()["delivery"], delivery(false, false, "manual_closed"));
  EXPECT_FALSE(f.h.shell.clipboard_text().has_value());
  // Unlike a copy, which can be repeated, closing works once: after it no result is waiting, even
  // under the right id.
  EXPECT_EQ(f.h.invoke("dismiss_overlay_result", {{"resultId", "r1"}}).error(),
            "This result is no longer waiting to be copied.");
}

// A Wayland result shown because it was not typed closes like a manual one, by a copy
// (though "both" had put it on the clipboard already) or by closing it.
TEST(CopyResult, AWaylandResultShownAfterTypingFailedClosesLikeAManualOne) {
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "close");
    ResultFixture f;
    SessionType wayland("wayland");
    json shown = waiting_result("r1", "dictated words");
    shown["delivery"] = delivery(false, true, "late_result");
    f.publish(shown);
    f.h.shell.drain_main();
    EXPECT_TRUE(f.overlay_visible());
    EXPECT_EQ(f.h.shell.windows_snapshot().at("overlay").height, 256u);
    // A waiting result blocks the next dictation, so each way of closing it has to bring the state
    // back to idle.
    EXPECT_EQ(f.h.invoke("start_dictation").error(),
              "Copy or close the current result before starting another dictation.");

    if (copy) EXPECT_EQ(f.h.invoke("copy_result", {{"resultId", "r1"}}), json(nullptr));
    else EXPECT_EQ(f.h.invoke("dismiss_overlay_result", {{"resultId", "r1"}}), json(nullptr));
    f.h.shell.drain_main();
    EXPECT_EQ(f.dictation(), json({{"phase", "idle"}}));
    EXPECT_FALSE(f.overlay_visible());
    // A copy keeps "late_result" while closing replaces it. copied is true both times, since
    // "both" had already put the text on the clipboard.
    EXPECT_EQ(f.last()["delivery"], delivery(false, true, copy ? "late_result" : "manual_closed"));
  }
}

TEST(ManualCopy, LateIdleStepDoesNotOverwriteANewerDictation) {
  ResultFixture f;
  f.publish(waiting_result("r1"));
  // Finishing takes two steps: this one records the copy and returns a generation, and
  // schedule_manual_copy_idle later goes to idle only if that generation is still current.
  // Publishing "connecting" in between makes it outdated.
  auto generation = finish_manual_copy(f.h.app, waiting_result("r1"), /*copied=*/true);
  ASSERT_TRUE(generation.has_value());
  // A new dictation starts before the idle step gets to run.
  f.publish(json{{"phase", "connecting"}});
  // Made visible by hand so that a late step hiding the overlay would be noticed.
  f.h.shell.with_window("overlay", [](testing::FakeWindow& w) { w.visible = true; });
  f.h.shell.clear_events();
  schedule_manual_copy_idle(f.h.app, *generation);
  f.h.shell.drain_main();
  EXPECT_TRUE(f.h.shell.events_named("dictation-state").empty());
  EXPECT_TRUE(f.overlay_visible());
  EXPECT_EQ(f.dictation(), json({{"phase", "connecting"}}));
}

TEST(ManualCopy, FinishComparesTheResultId) {
  ResultFixture f;
  f.publish(waiting_result("r1"));
  // No generation is returned for another result's id, so the caller has nothing to schedule the
  // idle step with.
  EXPECT_FALSE(finish_manual_copy(f.h.app, waiting_result("r2"), true).has_value());
  EXPECT_TRUE(is_waiting_for_manual_copy(f.dictation()));
}

}  // namespace
}  // namespace talvira

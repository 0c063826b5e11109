/*
 * Exercises the history commands as a page would call them, with the fake shell for the windows
 * and two dictation services replaced: one reports the focus, the other notes each delivery.
 * Settings go in through the fixture's save(), dictations through record_dictation(), and the
 * results come back through invoke(). An entry is kept if the history is on when it is recorded,
 * so save() has to come before record_dictation(). A search waits its turn behind earlier work on
 * the history, which is why the tests search before they look at the folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/bridge.h"
#include "dictation/dictation_services.h"
#include "history/history.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::Harness;

// One call of deliver_text, held by value because the references it was called with need not
// outlive the call.
struct Delivered {
  std::string text;
  std::string output;
  FocusTarget target;
};

class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before setup(), so that the app already starts with the test's own folder.
    set_history_folder(h.app, folder);
    ASSERT_TRUE(h.setup());
    DictationServices services = default_dictation_services();
    // The window the desktop focuses once the main window is out of the way.
    services.capture_focus_target = [](App& app, const std::string&) {
      // The window stays unset while the main window is active. 42 therefore reaches a delivery
      // only if the command put the main window away before it asked for the focus.
      FocusTarget target;
      target.main_window_focused = app.shell().is_window_active("main");
      if (!target.main_window_focused) target.window = 42;
      return target;
    };
    services.deliver_text = [this](App&, const std::string& text, const std::string& output,
                                   const FocusTarget& target) {
      // Shared with deliveries(), so a test can read the list while a delivery comes in on another
      // thread.
      std::lock_guard lock(mutex);
      delivered.push_back({text, output, target});
      return delivery_reply;
    };
    set_dictation_services(h.app, services);
    // The main window starts in front. Otherwise window 42 would be reported even by a command
    // that never stepped aside.
    h.shell.with_window("main", [](auto& w) {
      w.visible = true;
      w.focused = true;
    });
  }

  // Changes the settings in force and sends them back whole, so earlier changes last: after
  // history is switched on, a later save() of the output leaves it on. A failed ASSERT leaves this
  // helper, not the test that called it.
  void save(const std::function<void(json&)>& change) {
    json settings = settings_to_json(h.app.state().settings.get());
    change(settings);
    auto saved = h.invoke("save_settings", {{"settings", settings}});
    ASSERT_TRUE(saved) << saved.error();
  }

  json search(const std::string& query, int limit = 50) {
    auto found = h.invoke("search_history", {{"query", query}, {"limit", limit}});
    EXPECT_TRUE(found) << found.error();
    // The null after a failure has no elements, so texts() gives an empty list instead of
    // throwing.
    return found ? *found : json();
  }

  std::vector<std::string> texts(const std::string& query = "") {
    std::vector<std::string> out;
    for (const json& entry : search(query)) out.push_back(entry.at("text").get<std::string>());
    return out;
  }

  std::vector<Delivered> deliveries() {
    std::lock_guard lock(mutex);
    return delivered;
  }

  // Declared first because folder and database are built from its config_home, and members are
  // initialised in the order of their declaration.
  Harness h;
  fs::path folder = h.config_home / "data" / "talvira-desktop";
  fs::path database = folder / "history.sqlite3";
  std::mutex mutex;
  std::vector<Delivered> delivered;
  // A delivery that worked. Tests of failures put another reply here before they invoke the
  // command.
  json delivery_reply = json{{"inserted", true}, {"copied", false}, {"message", "ready"}};
};

// Relies on the history being off without any save(). Searching and deleting answer as an empty
// history would; typing again is the one that fails, since it has no text to deliver, and it must
// do so without hiding the main window.
TEST_F(HistoryCommands, WhileOffNothingIsKeptAndEveryCommandIsHarmless) {
  record_dictation(h.app, {"not to be kept", 900, "talvira", "typed"});
  EXPECT_EQ(search(""), json::array());
  EXPECT_EQ(search("kept"), json::array());
  EXPECT_EQ(h.invoke("delete_history_entry", {{"id", "anything"}}), json(nullptr));
  EXPECT_EQ(h.invoke("clear_history"), json(nullptr));
  auto typed = h.invoke("type_history_entry", {{"id", "anything"}});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "The history is turned off.");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(h.shell.windows_snapshot().at("main").visible);
}

TEST_F(HistoryCommands, KeepsFindsDeletesAndClearsFinishedDictations) {
  save([](json& s) { s["history"] = true; });
  record_dictation(h.app, {"Order more coffee beans", 2100, "talvira", "typed"});
  record_dictation(h.app, {"Call the coffee roaster", 1800, "local", "failed"});
  record_dictation(h.app, {"", 100, "local", "typed"});  // nothing said: nothing kept
  record_dictation(h.app, {"Water the plants", 900, "local", "shown"});

  json all = search("");
  ASSERT_EQ(all.size(), 3u) << all.dump();
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"Water the plants", "Call the coffee roaster", "Order more coffee beans"}));
  // Newest first, so index 1 is the second of the three kept, the call to the roaster. It refers
  // into all, not into a new search, and stays valid after the entry is deleted below.
  const json& entry = all[1];
  // Exactly id, text, time, duration_ms, service and outcome. A further field sent to the pages
  // would fail here.
  EXPECT_EQ(entry.size(), 6u);
  EXPECT_EQ(entry["service"], "local");
  EXPECT_EQ(entry["outcome"], "failed");
  EXPECT_EQ(entry["duration_ms"], 1800);
  EXPECT_EQ(entry["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(std::regex_match(entry["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << entry["time"];
  EXPECT_EQ(texts("coff"), (std::vector<std::string>{"Call the coffee roaster", "Order more coffee beans"}));
  EXPECT_EQ(search("", 1).size(), 1u);

  EXPECT_EQ(h.invoke("delete_history_entry", {{"id", entry["id"]}}), json(nullptr));
  EXPECT_EQ(texts("coffee"), std::vector<std::string>{"Order more coffee beans"});
  EXPECT_EQ(h.invoke("delete_history_entry", {{"id", "no-such-entry"}}), json(nullptr));

  EXPECT_EQ(h.invoke("clear_history"), json(nullptr));
  EXPECT_EQ(search(""), json::array());
  // Clearing empties the file but leaves it in place, unlike turning the history off.
  EXPECT_TRUE(fs::exists(database));
}

TEST_F(HistoryCommands, TurningTheHistoryOffDeletesItAndOnStartsAfresh) {
  save([](json& s) { s["history"] = true; });
  record_dictation(h.app, {"remember the milk", 1000, "talvira", "copied"});
  ASSERT_EQ(texts(), std::vector<std::string>{"remember the milk"});
  ASSERT_TRUE(fs::exists(database));

  save([](json& s) { s["history"] = false; });
  EXPECT_EQ(search(""), json::array());  // queued behind the deletion
  // No file of the folder holds the words any more, whatever its name.
  std::error_code ec;
  // With the error code, a folder that is gone ends the loop instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream file(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("milk"), std::string::npos) << it->path();
  }
  // Checked by name as well, because a leftover file without the word would pass the loop above.
  for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"})
    EXPECT_FALSE(fs::exists(folder / name)) << name;

  save([](json& s) { s["history"] = true; });
  EXPECT_EQ(search(""), json::array());
  record_dictation(h.app, {"a new beginning", 1000, "talvira", "typed"});
  EXPECT_EQ(texts(), std::vector<std::string>{"a new beginning"});
}

TEST_F(HistoryCommands, SearchArgumentsAreCheckedAndTheLimitClamped) {
  auto refused = h.invoke("search_history", {{"query", "x"}, {"limit", "10"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The argument \"limit\" of the command \"search_history\" must be a number.");
  // The history is still off here, so the arguments are checked before that setting matters.
  refused = h.invoke("search_history", {{"limit", 10}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The command \"search_history\" needs the argument \"query\".");

  save([](json& s) { s["history"] = true; });
  for (int i = 0; i < 3; ++i) record_dictation(h.app, {"entry " + std::to_string(i), 10, "local", "typed"});
  // A fraction is cut off and the result raised to at least 1: 2.9 gives 2, while 0.5 and -5 give
  // 1. 1e300 fits no integer type, so it has to be bounded before it is converted; here it yields
  // all 3 entries.
  for (const json& limit : {json(0), json(-5), json(0.5), json(1e300), json(-1e300), json(2.9)}) {
    auto found = h.invoke("search_history", {{"query", ""}, {"limit", limit}});
    ASSERT_TRUE(found) << limit;
    const double asked = limit.get<double>();
    EXPECT_EQ(found->size(), asked >= 3 ? 3u : asked >= 2 ? 2u : 1u) << limit;
  }
}

TEST_F(HistoryCommands, ADamagedFileIsSetAsideAndThePagesAreTold) {
  fs::create_directories(folder);
  // In place before the history is turned on, so the store meets it at its first opening. Text
  // like this has no SQLite header.
  std::ofstream(database) << std::string(20000, 'x');
  save([](json& s) { s["history"] = true; });
  record_dictation(h.app, {"kept in the fresh file", 1000, "talvira", "typed"});
  EXPECT_EQ(texts(), std::vector<std::string>{"kept in the fresh file"});

  auto told = h.shell.events_named("history-state");
  ASSERT_FALSE(told.empty());
  // Only the start is compared, as the rest of the name varies.
  const std::string problem = told.front().payload.at("problem").get<std::string>();
  EXPECT_TRUE(problem.starts_with("The history file was damaged, so it was set aside as history.sqlite3.corrupt-"))
      << problem;
  // Sent once more with the next search, for a page that was not open to see it, then
  // no more.
  EXPECT_EQ(told.size(), 2u);
  (void)search("");
  EXPECT_EQ(h.shell.events_named("history-state").size(), 2u);
  bool set_aside = false;
  for (const auto& file : fs::directory_iterator(folder))
    set_aside = set_aside || file.path().filename().string().starts_with("history.sqlite3.corrupt-");
  EXPECT_TRUE(set_aside);

  // The damaged copy holds the user's words too: turning the history off takes it along.
  save([](json& s) { s["history"] = false; });
  // Waits for the deletion. The folder itself stays, and is_empty() needs it to.
  EXPECT_EQ(search(""), json::array());
  EXPECT_TRUE(fs::is_empty(folder));
}

// The default reply reports the text as inserted, so the main window has no reason to come back
// and stays hidden.
TEST_F(HistoryCommands, TypingAgainStepsAsideForTheWindowBehindAndDeliversAsSet) {
  save([](json& s) {
    s["history"] = true;
    s["output"] = "both";
  });
  record_dictation(h.app, {"Dear team, thanks for today.", 3000, "talvira", "typed"});
  const std::string id = search("")[0]["id"].get<std::string>();

  EXPECT_EQ(h.invoke("type_history_entry", {{"id", id}}), json(nullptr));
  auto sent = deliveries();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "Dear team, thanks for today.");
  EXPECT_EQ(sent[0].output, "both");
  EXPECT_EQ(sent[0].target.window, 42u);
  EXPECT_FALSE(sent[0].target.main_window_focused);
  EXPECT_FALSE(h.shell.windows_snapshot().at("main").visible);
  // Typing again is not a new dictation.
  EXPECT_EQ(texts().size(), 1u);
}

TEST_F(HistoryCommands, TypingAgainThatReachesNothingBringsTheAppBackWithTheReason) {
  struct Case {
    const char* output;
    json reply;
    const char* sentence;  // nullptr: success
    bool main_visible_after;
  };
  // The message alone does not decide the sentence: focus_changed with copied set points to the
  // clipboard, without it to another try. The manual case fails although its reply reports
  // success, so there the setting decides.
  const Case cases[] = {
      {"insert",
       {{"inserted", false}, {"copied", false}, {"message", "focus_changed"}},
       "No other window had the focus, so nothing was typed. Click into the window for the text and try again, or "
       "use Copy.",
       true},
      {"insert",
       {{"inserted", false}, {"copied", false}, {"message", "insertion_failed"}},
       "The text could not be typed. Use Copy instead.",
       true},
      {"both",
       {{"inserted", false}, {"copied", true}, {"message", "focus_changed"}},
       "The text could not be typed there, so it is on the clipboard. Paste it where you want it.",
       true},
      {"clipboard", {{"inserted", false}, {"copied", true}, {"message", "ready"}}, nullptr, true},
      {"clipboard",
       {{"inserted", false}, {"copied", false}, {"message", "clipboard_failed"}},
       "The text could not be put on the clipboard.",
       true},
      {"manual",
       {{"inserted", true}},
       "Your output setting keeps results in the app for copying by hand. Use Copy instead.",
       true},
  };
  save([](json& s) { s["history"] = true; });
  record_dictation(h.app, {"again and again", 3000, "talvira", "typed"});
  const std::string id = search("")[0]["id"].get<std::string>();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + c.reply.dump());
    save([&](json& s) { s["output"] = c.output; });
    delivery_reply = c.reply;
    // An earlier case may have hidden the window; without this its state would carry over into the
    // next check.
    h.shell.with_window("main", [](auto& w) {
      w.visible = true;
      w.focused = true;
    });
    auto answer = h.invoke("type_history_entry", {{"id", id}});
    // Runs what is queued for the main thread, so that a window on its way back is visible in the
    // snapshot.
    h.shell.drain_main();
    if (c.sentence) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.sentence);
    } else {
      EXPECT_TRUE(answer) << answer.error();
    }
    EXPECT_EQ(h.shell.windows_snapshot().at("main").visible, c.main_visible_after);
  }

  // The output is still manual from the last case, yet the error is about the entry: a missing
  // entry is reported ahead of the setting.
  auto gone = h.invoke("type_history_entry", {{"id", "no-such-entry"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "This entry is no longer in the history.");
}

}  // namespace
}  // namespace talvira

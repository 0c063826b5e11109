#include "dictation/server_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "support/fake_shell.h"
#include "support/memory_secret_store.h"

namespace talvira {
namespace {

using testing::Harness;
using testing::MemorySecretStore;

// Starts with "sk-", like the second key in the first test, so one search for that prefix finds a
// leak of either.
constexpr const char* kKey = "sk-test-5f3a9c1e";
constexpr const char* kNeedsHttps = "An API key needs an https:// address unless the server runs on this computer.";

class ServerKey : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override { ASSERT_TRUE(h.setup()); }

  // The cast is unchecked, so the configured store must really be a MemorySecretStore.
  MemorySecretStore& store() { return *std::static_pointer_cast<MemorySecretStore>(h.app.config().server_key_store); }
  Result<json> set_key(const std::string& key) { return h.invoke("set_server_key", json{{"key", key}}); }
  // Starts from the current settings, so that just the engine and the address differ from what was
  // saved before.
  Result<json> save_server(const std::string& url) {
    Settings s = h.app.state().settings.get();
    s.local_engine = "server";
    s.server_url = url;
    return h.invoke("save_settings", json{{"settings", settings_to_json(s)}});
  }
  // The flag sits at the top level of the snapshot and must not appear among the settings, which
  // are what the interface sends back to be saved.
  bool snapshot_says_set() {
    auto snapshot = h.invoke("get_state");
    EXPECT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->at("settings").contains("server_key_set"));
    return snapshot->at("server_key_set").get<bool>();
  }
  std::vector<json> key_events() {
    std::vector<json> out;
    for (const auto& e : h.shell.events_named("server-key-state")) out.push_back(e.payload);
    return out;
  }

  Harness h;
};

TEST_F(ServerKey, IsStoredReplacedAndRemovedInTheCredentialStoreOnly) {
  EXPECT_FALSE(snapshot_says_set());
  ASSERT_TRUE(save_server("https://api.example.com/v1/audio/transcriptions"));

  // White space around a pasted key is not part of it.
  EXPECT_EQ(set_key(std::string(" ") + kKey + "\n"), json(nullptr));
  EXPECT_EQ(store().secret, kKey);
  EXPECT_TRUE(snapshot_says_set());
  EXPECT_EQ(h.app.state().server_key.get(), kKey);

  EXPECT_EQ(set_key("sk-second"), json(nullptr));
  EXPECT_EQ(store().secret, "sk-second");
  // An empty key means removal.
  EXPECT_EQ(set_key(""), json(nullptr));
  EXPECT_FALSE(store().secret);
  EXPECT_FALSE(snapshot_says_set());
  EXPECT_EQ(set_key(""), json(nullptr)) << "removing a key that is not there is no failure";
  // One event for each of the four calls, including the removal that found nothing. The payload is
  // a bare boolean, never the key.
  EXPECT_EQ(key_events(), (std::vector<json>{true, true, false, false}));

  // Nothing of the key reached the settings file or any event.
  std::ifstream in(h.config_home / "com.talvira.desktop" / "preferences.json");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str().find("sk-"), std::string::npos);
  for (const auto& e : h.shell.events()) EXPECT_EQ(e.payload.dump().find("sk-"), std::string::npos) << e.name;
}

TEST_F(ServerKey, NeverGoesInTheClearToAnotherMachine) {
  // A key beside a plain address to another machine is refused, whichever comes second.
  ASSERT_TRUE(save_server("http://192.168.1.20:8080/v1/audio/transcriptions"));
  EXPECT_EQ(set_key(kKey), fail(kNeedsHttps));
  EXPECT_FALSE(store().secret);

  // Plain http is accepted for this computer, so the key can be stored. That sets up the reverse
  // order, where the address changes while a key exists.
  ASSERT_TRUE(save_server("http://localhost:8080/v1/audio/transcriptions"));
  ASSERT_EQ(set_key(kKey), json(nullptr));
  const Settings kept = h.app.state().settings.get();
  EXPECT_EQ(save_server("http://transcribe.example.com/v1/audio/transcriptions"), fail(kNeedsHttps));
  // A refused save leaves the earlier settings whole, not partly updated.
  EXPECT_EQ(h.app.state().settings.get(), kept);
  EXPECT_TRUE(save_server("https://transcribe.example.com/v1/audio/transcriptions"));

  // Without a key any address may be saved.
  ASSERT_EQ(set_key(""), json(nullptr));
  EXPECT_TRUE(save_server("http://transcribe.example.com/v1/audio/transcriptions"));
}

TEST_F(ServerKey, RefusalsOfTheStoreAndOfTheKeyEndInTheirSentence) {
  ASSERT_TRUE(save_server("https://api.example.com/v1/audio/transcriptions"));
  struct Case {
    const char* what;
    std::function<void(MemorySecretStore&)> arrange;
    std::string key;
    std::string sentence;
  };
  const std::string unsaved =
      "Could not save the API key. Unlock your system credential store, then try again; the key was not written to "
      "disk.";
  const std::string not_usable = "Enter the API key as one line of at most 4096 characters.";
  const std::vector<Case> cases{
      {"store unreachable", [](MemorySecretStore& s) { s.unavailable = true; }, kKey, unsaved},
      {"store refuses", [](MemorySecretStore& s) { s.refuse_writes = true; }, kKey, unsaved},
      {"removal refused",
       [](MemorySecretStore& s) {
         s.secret = "old";
         s.refuse_removal = true;
       },
       "", "Could not remove the API key. Unlock your system credential store, then try again."},
      {"only white space", {}, "  \t", not_usable},
      {"two lines", {}, "sk-one\nsk-two", not_usable},
      {"a control character", {}, std::string("sk-\x01"), not_usable},
      {"a header after CR LF", {}, "sk-one\r\nX-Injected: yes", not_usable},
      {"a tab inside", {}, "sk-\tone", not_usable},
      {"DEL", {}, "sk-\x7f", not_usable},
      {"a C1 control (NEL)", {}, "sk-\xc2\x85one", not_usable},
      {"a line separator", {}, "sk-\xe2\x80\xa8one", not_usable},
      {"not UTF-8", {}, "sk-\xff", not_usable},
      {"too long", {}, std::string(4097, 'k'), not_usable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store().unavailable = false;
    store().refuse_writes = false;
    store().refuse_removal = false;
    store().secret.reset();
    if (c.arrange) c.arrange(store());
    const auto before = store().secret;
    EXPECT_EQ(set_key(c.key), fail(c.sentence));
    EXPECT_EQ(store().secret, before);
  }
  EXPECT_TRUE(key_events().empty());
}

TEST_F(ServerKey, IsReadOnceAndAStoreThatWillNotGiveItIsAskedAgain) {
  store().refuse_reads = true;
  auto unreadable = [&]() -> Result<std::string> {
    std::promise<Result<std::string>> answer;
    // The lambda takes its references as parameters because the closure is a temporary that may be
    // gone while the coroutine still runs. Captures would then dangle, whereas parameters live in
    // the coroutine's frame.
    h.runtime.spawn([](App& app, std::promise<Result<std::string>>& out) -> Task<void> {
      out.set_value(co_await read_server_key(app));
    }(h.app, answer));
    // Blocks until the coroutine has answered, which keeps the promise alive for it.
    return answer.get_future().get();
  };
  EXPECT_EQ(unreadable(), fail(kServerKeyUnreadable));
  EXPECT_FALSE(snapshot_says_set());
  EXPECT_FALSE(known_server_key_set(h.app));

  store().refuse_reads = false;
  store().secret = kKey;
  // The earlier failure was not remembered as an answer: this read goes to the store again and
  // gets the key.
  EXPECT_EQ(unreadable(), kKey);
  // From memory now: the store is not asked again.
  store().refuse_reads = true;
  EXPECT_EQ(unreadable(), kKey);
  EXPECT_EQ(known_server_key_set(h.app), true);
}

// A key that another program (or an older version) left in the credential store with a
// control character in it is never used: it would become extra request headers at the
// server. Reading it fails with a sentence, and the store is asked again next time.
TEST_F(ServerKey, AStoredKeyWithAControlCharacterIsRefusedWhenRead) {
  auto read = [&]() -> Result<std::string> {
    std::promise<Result<std::string>> answer;
    h.runtime.spawn([](App& app, std::promise<Result<std::string>>& out) -> Task<void> {
      out.set_value(co_await read_server_key(app));
    }(h.app, answer));
    return answer.get_future().get();
  };
  for (const std::string stored : {"sk-one\r\nX-Injected: yes", "sk-\x01", "sk-\xc2\x85one"}) {
    SCOPED_TRACE(stored);
    store().secret = stored;
    EXPECT_EQ(read(), fail(kServerKeyNotUsable));
    EXPECT_FALSE(known_server_key_set(h.app));
  }
  store().secret = kKey;
  EXPECT_EQ(read(), kKey);
}

// The language model's key: an item of its own, with the same rules as the server's key
// and the tidying address in place of the server's.
class TidyKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.setup());
    set_tidy_key_store(h.app, store);
  }
  void TearDown() override { set_tidy_key_store(h.app, nullptr); }

  Result<json> set_key(const std::string& key) { return h.invoke("set_tidy_key", json{{"key", key}}); }
  Result<json> save_tidy(bool on, const std::string& url) {
    Settings s = h.app.state().settings.get();
    s.tidy = on;
    s.tidy_url = url;
    s.tidy_model = "llama3";
    return h.invoke("save_settings", json{{"settings", settings_to_json(s)}});
  }
  json snapshot() {
    auto got = h.invoke("get_state");
    EXPECT_TRUE(got);
    return got ? *got : json::object();
  }

  Harness h;
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
};

TEST_F(TidyKey, IsKeptApartFromTheServerKeyAndNeverInTheClear) {
  const std::string kNeedsHttps =
      "A language model key needs an https:// address unless the model runs on this computer.";
  ASSERT_TRUE(save_tidy(true, "https://api.example.com/v1/chat/completions"));
  // Tidying turned on: the form hears that no key is stored yet.
  ASSERT_TRUE(testing::eventually([&] { return !h.shell.events_named("tidy-key-state").empty(); }));
  EXPECT_EQ(set_key(" sk-tidy-1\n"), json(nullptr));
  EXPECT_EQ(store->stored(), "sk-tidy-1");
  EXPECT_FALSE(std::static_pointer_cast<MemorySecretStore>(h.app.config().server_key_store)->stored());
  EXPECT_EQ(snapshot()["tidy_key_set"], true);
  EXPECT_EQ(snapshot()["server_key_set"], false);

  // A plain address to another machine is refused beside the key, whichever comes second;
  // while tidying is off the address does not matter.
  const Settings kept = h.app.state().settings.get();
  EXPECT_EQ(save_tidy(true, "http://models.example.com/v1/chat/completions"), fail(kNeedsHttps));
  EXPECT_EQ(h.app.state().settings.get(), kept);
  EXPECT_TRUE(save_tidy(true, "http://localhost:11434/v1/chat/completions"));
  EXPECT_TRUE(save_tidy(false, "http://models.example.com/v1/chat/completions"));
  ASSERT_EQ(set_key(""), json(nullptr));
  EXPECT_FALSE(store->stored());
  ASSERT_TRUE(save_tidy(true, "http://models.example.com/v1/chat/completions"));
  EXPECT_EQ(set_key("sk-tidy-2"), fail(kNeedsHttps));
  EXPECT_FALSE(store->stored());

  // A key with a line break would become headers of its own: one sentence refuses it.
  for (const std::string bad : {"sk-one\nsk-two", "sk-one\r\nX-Injected: yes", "sk-\xc2\x85one", "  "})
    EXPECT_EQ(set_key(bad), fail("Enter the language model's key as one line of at most 4096 characters.")) << bad;
  EXPECT_FALSE(store->stored());

  std::vector<json> told;
  for (const auto& e : h.shell.events_named("tidy-key-state")) told.push_back(e.payload);
  EXPECT_EQ(told, (std::vector<json>{false, true, false}));
  EXPECT_TRUE(h.shell.events_named("server-key-state").empty());
  std::ifstream in(h.config_home / "com.talvira.desktop" / "preferences.json");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str().find("sk-tidy"), std::string::npos);
  for (const auto& e : h.shell.events()) EXPECT_EQ(e.payload.dump().find("sk-tidy"), std::string::npos) << e.name;
}

// While tidying is off the store is not asked (it may prompt to be unlocked); turning
// tidying on asks it and tells the form what it holds.
TEST_F(TidyKey, IsAskedOfTheStoreOnlyOnceTidyingIsOn) {
  store->secret = "sk-tidy-stored";
  store->refuse_reads = true;
  EXPECT_EQ(snapshot()["tidy_key_set"], false) << "a refusing store was asked while tidying is off";
  store->refuse_reads = false;
  ASSERT_TRUE(save_tidy(true, "https://api.example.com/v1/chat/completions"));
  ASSERT_TRUE(testing::eventually([&] { return !h.shell.events_named("tidy-key-state").empty(); }));
  EXPECT_EQ(h.shell.events_named("tidy-key-state").front().payload, true);
  EXPECT_EQ(snapshot()["tidy_key_set"], true);
}

}  // namespace
}  // namespace talvira

// The tidy step against a stand-in chat completions server on loopback: the request it
// sends, the tidied words it delivers, and every answer that must leave the user's words
// as transcribed.
#include "dictation/tidy.h"

#include <gtest/gtest.h>

#include <future>

#include "dictation/server_key.h"
#include "dictation/stand_in_chat.h"
#include "support/fake_shell.h"
#include "support/memory_secret_store.h"
#include "support/refused_port.h"

namespace talvira {
namespace {

using testing::Harness;
using testing::MemorySecretStore;
using testing::StandInChat;

// Lower case, with a filler word and no full stop, and with a word the replacement rules of the
// first test match.
constexpr const char* kWords = "so um the meeting is on tuesday";

// Each test sets the store's key and the chat's answer, then runs the tidy step once or more
// through tidy().
class Tidy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.setup());
    set_tidy_key_store(h.app, store);
  }
  // The app lets go of the test's store before the fixture's members are destroyed.
  void TearDown() override { set_tidy_key_store(h.app, nullptr); }

  // The wait is one second, so the scripted delay of 1600 ms runs past it. Fields not set here
  // keep their defaults.
  Settings settings(const std::string& url) const {
    Settings s;
    s.tidy = true;
    s.tidy_url = url;
    s.tidy_model = "llama3.2";
    s.tidy_timeout_seconds = 1;
    return s;
  }

  // Runs tidy_words as a task on the harness's runtime and blocks the test's thread until its
  // outcome arrives through the promise.
  TidyOutcome tidy(const std::string& words, const Settings& s) {
    std::promise<TidyOutcome> answer;
    // The lambda captures nothing and takes all it needs as parameters, because the closure is
    // gone once this statement ends while the coroutine may still run. The words and settings are
    // copied into the coroutine; the promise goes by reference and must outlive it.
    h.runtime.spawn([](App& app, std::string words, Settings s, std::promise<TidyOutcome>& out) -> Task<void> {
      out.set_value(co_await tidy_words(app, std::move(words), std::move(s)));
    }(h.app, words, s, answer));
    // If the task has already finished, its outcome is waiting in the promise's shared state.
    auto future = answer.get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the tidy step never ended";
      // Returning would destroy the promise while the coroutine still refers to it, so a step that
      // hangs ends the whole test program.
      std::abort();
    }
    return future.get();
  }

  Harness h;
  // Shared with the app, so a test can change the secret or refuse reads after the store was
  // handed over.
  std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
  StandInChat chat;
};

TEST_F(Tidy, TheModelGetsTheInstructionsAndItsAnswerIsDeliveredWithTheReplacements) {
  store->secret = "sk-tidy-abc";
  Settings s = settings(chat.url());
  s.language = "de";
  s.vocabulary = {"Talvira", "Kubernetes"};
  s.tidy_instruction = "  Write numbers as digits.  ";
  s.replacements = {{"tuesday", "Dienstag"}};
  // The answer has white space around it and a capital in Tuesday, so the expected text shows that
  // it is trimmed and that the rule for "tuesday" matches whatever the case.
  chat.answer_with({.body = StandInChat::completion("  So, the meeting is on Tuesday.\n")});

  TidyOutcome tidied = tidy(kWords, s);
  EXPECT_EQ(tidied.text, "So, the meeting is on Dienstag.");
  EXPECT_FALSE(tidied.problem);

  auto sent = chat.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].headers["authorization"], "Bearer sk-tidy-abc");
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  const json& body = sent[0].body;
  EXPECT_EQ(body["model"], "llama3.2");
  // The answer is asked for as one whole body, not as a stream of pieces.
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["temperature"], 0);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The words go out as they came in, with "tuesday" still there: this step applies the
  // replacements to the answer only.
  EXPECT_EQ(body["messages"][1]["content"], kWords);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string instruction = body["messages"][0]["content"];
  // The fixed rules, then what came from the settings: the language, the vocabulary joined with
  // semicolons, and the user's own instruction.
  for (const char* part : {"punctuation", "capital letters", "filler words", "Do not add anything", "\"de\"",
                           "Talvira; Kubernetes", "Write numbers as digits."})
    EXPECT_NE(instruction.find(part), std::string::npos) << part << " is not in: " << instruction;
  EXPECT_FALSE(instruction.ends_with(" ")) << "the user's instruction goes without its surrounding space";

  // Without a key nothing is claimed: no Authorization header at all.
  store->secret.reset();
  // Handing the store over again makes the app read the key afresh; without it the earlier key
  // would still be sent.
  set_tidy_key_store(h.app, store);
  s.vocabulary.clear();
  s.tidy_instruction.clear();
  s.language = "auto";
  // The scripted answer still stands, so other words get the same sentence back, and the
  // replacement rule in `s` still applies.
  EXPECT_EQ(tidy("hello there", s).text, "So, the meeting is on Dienstag.");
  sent = chat.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].headers.contains("authorization"));
  const std::string plain = sent[1].body["messages"][0]["content"];
  // With no vocabulary the sentence about spellings is left out altogether, not sent with an empty
  // list.
  EXPECT_EQ(plain.find("Spell these"), std::string::npos);
  EXPECT_NE(plain.find("do not translate"), std::string::npos);

  // A model on this computer answers plain http://, as llama.cpp's server and Ollama do.
  StandInChat over_http(true);
  EXPECT_EQ(tidy("hello there", settings(over_http.url())).text, "Hello there.");
  EXPECT_EQ(over_http.requests().size(), 1u);
}

// Whatever the model does, the words reach the user: as transcribed, with the reason.
TEST_F(Tidy, EveryAnswerThatIsNotTheTidiedWordsLeavesThemAsTranscribed) {
  const std::string words = "ten words or so of dictation that the model should tidy";
  const std::size_t longest = longest_tidy_answer(words);
  // The words are 55 characters long, so the bound is 2 * 55 + 20 = 130. An answer of 130
  // characters is taken and one of 131 is not.
  ASSERT_EQ(longest, 2 * words.size() + 20);
  struct Case {
    const char* what;
    StandInChat::Answer answer;
    std::optional<TidyProblem> problem;  // nothing: the answer is taken
  };
  const std::string html = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>";
  // Each case is one scripted answer and the reason it must lead to. The last case is the only one
  // whose answer is delivered, which pins the bound from the other side.
  const std::vector<Case> cases{
      {"past the wait", {.delay = std::chrono::milliseconds(1600)}, TidyProblem::Slow},
      {"a 401 for the key",
       {.status = 401, .body = R"({"error":{"message":"Invalid API key"}})"},
       TidyProblem::KeyRefused},
      {"a 403", {.status = 403, .body = "{}"}, TidyProblem::KeyRefused},
      {"a 500", {.status = 500, .body = R"({"error":"model crashed"})"}, TidyProblem::Refused},
      {"a 404 for a model it does not have",
       {.status = 404, .body = R"({"error":"model not found"})"},
       TidyProblem::Refused},
      {"an HTML page", {.body = html, .content_type = "text/html"}, TidyProblem::Unusable},
      {"an empty answer", {.body = StandInChat::completion("")}, TidyProblem::Unusable},
      {"only white space", {.body = StandInChat::completion(" \n\t ")}, TidyProblem::Unusable},
      {"no choices", {.body = R"({"choices":[]})"}, TidyProblem::Unusable},
      {"content that is not text", {.body = R"({"choices":[{"message":{"content":["a"]}}]})"}, TidyProblem::Unusable},
      {"JSON cut short", {.body = R"x({"choices":[{"message":{"content":"Ten words"}})x"}, TidyProblem::Unusable},
      {"a chatty model, one past the bound",
       {.body = StandInChat::completion(std::string(longest + 1, 'a'))},
       TidyProblem::Unusable},
      {"a chatty model",
       {.body = StandInChat::completion("Sure! Here is your text, tidied up nicely:\n\nTen words or so of dictation "
                                        "that the model should tidy.\n\nLet me know if you would like any other "
                                        "changes to the wording or tone.")},
       TidyProblem::Unusable},
      {"an answer at the bound", {.body = StandInChat::completion(std::string(longest, 'a'))}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chat.answer_with(c.answer);
    TidyOutcome tidied = tidy(words, settings(chat.url()));
    EXPECT_EQ(tidied.problem, c.problem);
    // Where the answer is taken, the text is the model's and not the user's words, so it is not
    // compared.
    if (c.problem) EXPECT_EQ(tidied.text, words);
  }
}

TEST_F(Tidy, AModelThatIsDownOrAKeyThatCannotBeReadLeavesTheWordsAsTranscribed) {
  // Gives a port on loopback that refuses connections, so the failure comes at once and not as a
  // timeout.
  testing::RefusedPort down;
  TidyOutcome tidied =
      tidy(kWords, settings("https://127.0.0.1:" + std::to_string(down.port()) + "/v1/chat/completions"));
  EXPECT_EQ(tidied.problem, TidyProblem::Unreachable);
  EXPECT_EQ(tidied.text, kWords);

  // A store that will not give the key: the model is not asked without it. (Each change
  // of the store's item goes with a fresh start, as the key is read once.)
  store->secret = "sk-tidy-abc";
  store->refuse_reads = true;
  set_tidy_key_store(h.app, store);
  tidied = tidy(kWords, settings(chat.url()));
  EXPECT_EQ(tidied.problem, TidyProblem::KeyUnreadable);
  EXPECT_EQ(tidied.text, kWords);
  // One another program left with a line break in it is never sent either.
  store->refuse_reads = false;
  // Put into the Authorization header as it is, the line break would end that header and start a
  // second one.
  store->secret = "sk-one\r\nX-Injected: yes";
  set_tidy_key_store(h.app, store);
  EXPECT_EQ(tidy(kWords, settings(chat.url())).problem, TidyProblem::KeyUnreadable);
  // Covers both unreadable keys, as neither attempt may reach the chat server. The call before
  // them went to the refused port.
  EXPECT_TRUE(chat.requests().empty());

  // The replacements removing every word of the answer leave the words as transcribed.
  store->secret.reset();
  set_tidy_key_store(h.app, store);
  Settings s = settings(chat.url());
  // The rule turns the answer "Hello" into nothing. The words given back are the "hello" that went
  // in, without the rule applied to them, so the user is not left with an empty text.
  s.replacements = {{"hello", ""}};
  chat.answer_with({.body = StandInChat::completion("Hello")});
  tidied = tidy("hello", s);
  EXPECT_EQ(tidied.problem, TidyProblem::Unusable);
  EXPECT_EQ(tidied.text, "hello");
}

}  // namespace
}  // namespace talvira

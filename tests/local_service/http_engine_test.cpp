// The HTTP engine against a real endpoint on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "local_service/engines/http.h"
#include "local_service/fake_transcriber.h"
#include "local_service/local_service.h"
#include "support/refused_port.h"

namespace local_service {
namespace {

using talvira::testing::FakeTranscriber;

// Reads an unsigned little-endian number of up to four bytes, lowest byte first: 80 3E 00 00 gives
// 0x80 + (0x3E << 8) = 16000. The indexing is unchecked, so callers must know that at + width
// stays within the string. The cast to unsigned char keeps a byte such as 0x80 from being
// sign-extended over the higher ones.
std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// The named parts of a multipart/form-data body: name -> content.
std::map<std::string, std::string> form_parts(const std::string& content_type, const std::string& body) {
  std::map<std::string, std::string> parts;
  const auto at = content_type.find("boundary=");
  if (at == std::string::npos) return parts;
  // The boundary is taken as the whole rest of the header after the nine characters of
  // "boundary=", so it has to be the last parameter and stand without quotes.
  const std::string delimiter = "--" + content_type.substr(at + 9);
  std::size_t start = body.find(delimiter);
  while (start != std::string::npos) {
    start += delimiter.size();
    // Two dashes straight after a delimiter mark the closing one; no part follows it.
    if (body.compare(start, 2, "--") == 0) break;
    const std::size_t head_end = body.find("\r\n\r\n", start);
    // The line break before a delimiter belongs to the delimiter, not to the content. Searching
    // for both together keeps it out of the part, which matters for audio compared byte by byte.
    const std::size_t next = body.find("\r\n" + delimiter, start);
    if (head_end == std::string::npos || next == std::string::npos) break;
    const std::string head = body.substr(start, head_end - start);
    // Finds the first name=" in the part's headers. The text would also match inside filename=",
    // so the name has to come before the file name.
    const auto name_at = head.find("name=\"");
    if (name_at != std::string::npos) {
      const auto name_end = head.find('"', name_at + 6);
      parts[head.substr(name_at + 6, name_end - name_at - 6)] = body.substr(head_end + 4, next - head_end - 4);
    }
    // Skips the line break only, so that start stands on the delimiter again, as the top of the
    // loop expects.
    start = next + 2;
  }
  return parts;
}

std::string some_audio() {
  std::string pcm;
  // 7 and 256 have no common factor, so i * 7 runs through all 256 byte values before repeating.
  // Zeros, line breaks and dashes therefore occur in the audio, which an upload treating it as
  // text would damage.
  for (int i = 0; i < 16000; ++i) pcm += static_cast<char>((i * 7) & 0xff);  // includes every byte value
  return pcm + "\x01";                                                       // and an odd length
}

// Takes one dictation through the engine: open, begin, feed, finish. An engine that refuses its
// options comes back as a failure with the code "open", which none of the expected codes equals,
// so it can't pass for a failure of the request.
TranscriptResult run(HttpEngineOptions options, const std::string& pcm, const std::string& language = "auto",
                     std::vector<std::string> vocabulary = {}) {
  auto engine = HttpEngine::open(std::move(options));
  if (!engine) return std::unexpected(TranscriptFailure{"open", engine.error()});
  auto transcription = (*engine)->begin(TranscriptionRequest{language, std::move(vocabulary)});
  // Feeds 320 bytes at a time, 10 ms at the 32000 bytes per second the WAV header states. substr
  // stops at the end of the data: the 16001 bytes of some_audio() make 50 full pieces and one of a
  // single byte.
  for (std::size_t at = 0; at < pcm.size(); at += 320) transcription->feed(std::string_view(pcm).substr(at, 320));
  return transcription->finish();
}

TEST(HttpEngine, SendsTheAudioAsAWavFileWithTheModelAndKey) {
  FakeTranscriber server({});
  const std::string pcm = some_audio();
  auto result = run({.url = server.url(), .model = "base.en", .api_key = "sk-test-key"}, pcm, "de");
  ASSERT_TRUE(result) << result.error().message;
  // The scripted answer has a blank before "Hello", so this also checks that the engine trims the
  // text.
  EXPECT_EQ(*result, "Hello world.");

  auto request = server.received();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/audio/transcriptions");
  EXPECT_EQ(request.headers["authorization"], "Bearer sk-test-key");
  ASSERT_TRUE(request.headers["content-type"].starts_with("multipart/form-data")) << request.headers["content-type"];
  auto parts = form_parts(request.headers["content-type"], request.body);
  EXPECT_EQ(parts["model"], "base.en");
  EXPECT_EQ(parts["language"], "de");
  const std::string& wav = parts["file"];
  // Stops the test on a wrong size, because le() below reads at fixed offsets without checking.
  // Here it is 44 + 16001 = 16045 bytes; the odd length gets no padding byte.
  ASSERT_EQ(wav.size(), 44 + pcm.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the tag and the size field itself, 8 bytes together: 16045 - 8 =
  // 16037.
  EXPECT_EQ(le(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le(wav, 16, 4), 16u);     // format chunk size
  EXPECT_EQ(le(wav, 20, 2), 1u);      // PCM
  EXPECT_EQ(le(wav, 22, 2), 1u);      // mono
  EXPECT_EQ(le(wav, 24, 4), 16000u);  // samples per second
  EXPECT_EQ(le(wav, 28, 4), 32000u);  // bytes per second
  EXPECT_EQ(le(wav, 32, 2), 2u);      // bytes per sample frame
  EXPECT_EQ(le(wav, 34, 2), 16u);     // bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le(wav, 40, 4), pcm.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the sentence and not two 16001-byte
  // strings.
  EXPECT_TRUE(wav.compare(44, std::string::npos, pcm) == 0) << "the samples differ from the audio sent";
}

TEST(HttpEngine, AutomaticLanguageAndNoKeySendNeither) {
  FakeTranscriber server({});
  ASSERT_TRUE(run({.url = server.url()}, some_audio(), "auto"));
  auto request = server.received();
  // count() and not operator[], which would insert an empty value and make a missing header look
  // like an empty one.
  EXPECT_EQ(request.headers.count("authorization"), 0u);
  auto parts = form_parts(request.headers["content-type"], request.body);
  EXPECT_EQ(parts.count("language"), 0u);
  // The options name no model here, so this is the engine's default.
  EXPECT_EQ(parts["model"], "whisper-1");
}

TEST(HttpEngine, TheVocabularyGoesAsThePromptAsFarAsItFits) {
  // 30 entries of 64 two-byte letters and their separators take 1978 characters of the 2000:
  // a 31st does not fit and is left out, a short one after it still does.
  const std::string umlauts = [] {
    std::string entry;
    // Each letter is two bytes in UTF-8, so the 30 entries that fit take 3898 bytes with their
    // separators. A limit counted in bytes would drop many of them; the test therefore holds the
    // engine to counting characters.
    for (int i = 0; i < 64; ++i) entry += "ä";
    return entry;
  }();
  std::vector<std::string> many(31, umlauts);
  // With the 31st long entry the prompt would be 1978 + 2 + 64 = 2044 characters; with ", Zed"
  // instead it is 1983. An engine that stopped at the first entry too long would lose this one.
  many.push_back("Zed");
  std::string fitting = umlauts;
  for (int i = 1; i < 30; ++i) fitting += ", " + umlauts;
  fitting += ", Zed";
  // Empty entries must vanish together with their separator: "Talvira", "" and the next phrase are
  // joined by a single comma. A vocabulary with nothing else in it counts as no vocabulary.
  struct Case {
    const char* what;
    std::vector<std::string> vocabulary;
    std::optional<std::string> prompt;  // none: no prompt field at all
  } cases[] = {
      {"no vocabulary", {}, std::nullopt},
      {"only an empty entry", {""}, std::nullopt},
      {"names and phrases", {"Talvira", "", "Grüße aus Köln", "kubectl"}, "Talvira, Grüße aus Köln, kubectl"},
      {"more than fits", many, fitting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, since received() returns the first request a server ever got.
    FakeTranscriber server({});
    ASSERT_TRUE(run({.url = server.url()}, some_audio(), "auto", c.vocabulary));
    auto request = server.received();
    auto parts = form_parts(request.headers["content-type"], request.body);
    if (c.prompt) {
      EXPECT_EQ(parts["prompt"], *c.prompt);
    } else {
      EXPECT_EQ(parts.count("prompt"), 0u);
    }
    EXPECT_EQ(parts["model"], "whisper-1");
  }
}

TEST(HttpEngine, EachFailureEndsWithItsCodeAndSentence) {
  const talvira::testing::RefusedPort nothing_listens;
  const std::string closed_port = nothing_listens.http_url("/v1/audio/transcriptions");
  // The tests' service presents the development certificate, which the system does not trust.
  LocalService untrusted;
  // Started before the table is built, because the last row takes its address from base_url().
  untrusted.start();
  // Rows that leave out the last two members use the fake server and a limit of 20 s. The slow row
  // sets 500 ms against an answer delayed by 1500 ms; it still lasts the full delay, as the fake
  // server's destructor joins the thread that is sleeping.
  struct Case {
    const char* what;
    FakeTranscriber::Answer answer;
    const char* code;
    const char* message;
    std::string url = {};  // instead of the fake server's
    std::chrono::milliseconds timeout{20'000};
  } cases[] = {
      {"a server error",
       {.status = 500, .body = R"({"error":"boom"})"},
       "engine_unavailable",
       "The transcription server answered with HTTP status 500."},
      {"an overloaded server",
       {.status = 503, .body = "{}"},
       "engine_unavailable",
       "The transcription server answered with HTTP status 503."},
      {"too many requests",
       {.status = 429, .body = "{}"},
       "engine_unavailable",
       "The transcription server answered with HTTP status 429."},
      {"a wrong API key",
       {.status = 401, .body = R"({"error":"invalid_api_key"})"},
       "engine_key",
       "The transcription server answered with HTTP status 401."},
      {"a key without access",
       {.status = 403, .body = "{}"},
       "engine_key",
       "The transcription server answered with HTTP status 403."},
      {"no such path",
       {.status = 404, .body = "{}"},
       "engine_address",
       "The transcription server answered with HTTP status 404."},
      {"a path that takes no POST",
       {.status = 405, .body = "{}"},
       "engine_address",
       "The transcription server answered with HTTP status 405."},
      {"a file too large",
       {.status = 413, .body = "{}"},
       "engine_rejected",
       "The transcription server answered with HTTP status 413."},
      {"a redirect",
       {.status = 302, .body = ""},
       "engine_rejected",
       "The transcription server answered with HTTP status 302."},
      {"not JSON", {.body = "<html>busy</html>"}, "engine_failed", "The transcription server's answer was not JSON."},
      {"a JSON array", {.body = R"(["text"])"}, "engine_failed", "The transcription server's answer was not JSON."},
      {"no text",
       {.body = R"({"transcript":"hi"})"},
       "engine_failed",
       "The transcription server's answer had no text."},
      {"text not a string",
       {.body = R"({"text":42})"},
       "engine_failed",
       "The transcription server's answer had no text."},
      {"too large",
       {.body = R"({"text":")" + std::string(5000, 'a') + "\"}"},
       "engine_failed",
       "The transcription server's answer was larger than 4 KB."},
      {"too slow",
       {.delay = std::chrono::milliseconds(1500)},
       "engine_timeout",
       "The transcription server did not answer within 1 seconds.",
       {},
       std::chrono::milliseconds(500)},
      {"only blanks", {.body = R"({"text":"  \n"})"}, "no_speech", "No speech was detected."},
      {"nothing listening",
       {},
       "engine_unreachable",
       "Could not reach the transcription server: Couldn't connect to server.",
       closed_port},
      // The reserved top-level name is never found, also without a network.
      {"a host name not found",
       {},
       "engine_address",
       "Could not reach the transcription server: Couldn't resolve host name.",
       "http://nonexistent.invalid/"},
      {"a certificate nobody vouches for",
       {},
       "engine_address",
       "Could not reach the transcription server: SSL peer certificate or SSH remote key was not OK.",
       untrusted.base_url() + "/v1/audio/transcriptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeTranscriber server(c.answer);
    // The 4096-byte limit is the "4 KB" of the expected message. The oversized answer has 5000
    // letters and 11 characters of JSON around them, 5011 bytes.
    auto result = run({.url = c.url.empty() ? server.url() : c.url, .timeout = c.timeout, .max_answer_bytes = 4096},
                      some_audio());
    // The message reads *result, which is evaluated only when the assertion fails, and then there
    // is a value.
    ASSERT_FALSE(result) << "gave \"" << *result << "\"";
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(HttpEngine, RefusesUnusableAddressesAndAKeyInTheClear) {
  struct Case {
    const char* url;
    const char* key;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:8080/inference", "key", true},
      {"http://127.0.0.2:8080/inference", "key", true},
      {"http://localhost:8080/inference", "key", true},
      {"http://LocalHost:8080/inference", "key", true},
      {"http://[::1]:8080/inference", "key", true},
      {"https://api.example.com/v1/audio/transcriptions", "key", true},
      {"http://whisper.lan:8080/inference", "", true},
      {"http://whisper.lan:8080/inference", "key", false},
      // Names that only look like this machine are other machines.
      {"http://127.example.com/inference", "key", false},
      {"http://127.0.0.1.nip.io/inference", "key", false},
      {"http://localhost.example.com/inference", "key", false},
      {"http://[::2]:8080/inference", "key", false},
      {"ftp://127.0.0.1/x", "", false},
      {"file:///etc/passwd", "", false},
      {"not a url", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto engine = HttpEngine::open({.url = c.url, .api_key = c.key});
    // error() may be read only when there is no engine, hence the condition in the message.
    EXPECT_EQ(engine.has_value(), c.accepted) << c.url << (engine ? "" : ": " + engine.error());
  }
}

// Sets a proxy variable for one test and puts the old value back.
class ProxyVariable {
 public:
  // Copies the old value before setenv, which may invalidate the pointer from getenv. The name is
  // kept as a pointer and must outlive the object; the callers pass string literals.
  ProxyVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // Runs also when a failed ASSERT leaves the test early, so the setting doesn't leak into later
  // tests. A variable that was unset is removed again, not left empty.
  ~ProxyVariable() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpEngine, AServerOnThisMachineIsReachedWithoutTheProxy) {
  struct Case {
    const char* variable;
    std::string host;  // of the transcription address; empty: the fake server's own address
    bool through_proxy;
  } cases[] = {
      {"http_proxy", "", false},
      {"ALL_PROXY", "", false},
      {"http_proxy", "localhost", false},
      // Another machine still goes through the proxy the user set (the proxy answers here).
      {"http_proxy", "whisper.invalid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + c.host);
    FakeTranscriber server({});
    FakeTranscriber proxy({.body = R"({"text":"via the proxy"})"});
    // Declared after the proxy and so destroyed before it: the variable is restored while the
    // proxy is still listening.
    ProxyVariable variable(c.variable, proxy.proxy_url());
    std::string url = server.url();
    // Replaces the nine characters of the address and keeps the port and path, so localhost still
    // leads to the fake server.
    if (!c.host.empty()) url.replace(url.find("127.0.0.1"), 9, c.host);
    // The row for another machine goes without a key, because the engine refuses to open with a
    // key for such a host over plain HTTP.
    auto result = run({.url = url, .api_key = c.through_proxy ? "" : "sk-secret"}, some_audio());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.through_proxy ? "via the proxy" : "Hello world.");
    // No waiting is needed: the fake server records a request before it answers, and run() has
    // already returned with the answer.
    EXPECT_EQ(proxy.requests().size(), c.through_proxy ? 1u : 0u);
    EXPECT_EQ(server.requests().size(), c.through_proxy ? 0u : 1u);
  }
}

TEST(HttpEngine, ACancelledDictationSendsNothingAndEndsAnUploadUnderWay) {
  {
    FakeTranscriber server({});
    auto engine = HttpEngine::open({.url = server.url()});
    ASSERT_TRUE(engine);
    auto transcription = (*engine)->begin({});
    transcription->feed(some_audio());
    transcription->cancel();
    // finish() must still return after a cancel, with a failure and not an empty text.
    EXPECT_FALSE(transcription->finish());
    EXPECT_TRUE(server.requests().empty());
  }
  // Cancelled while the server holds its answer: the request ends at once, not at the time limit.
  FakeTranscriber server({.hold = true});
  // The 90 s limit is far beyond the 20 s allowed for the hang-up below, so a hang-up seen in time
  // can't come from the timeout.
  auto engine = HttpEngine::open({.url = server.url(), .timeout = std::chrono::seconds(90)});
  ASSERT_TRUE(engine);
  std::shared_ptr<Transcription> transcription = (*engine)->begin({});
  transcription->feed(some_audio());
  // finish() blocks while the answer is held, so it runs on a thread of its own and cancel() comes
  // from this one.
  std::thread finishing([&] { EXPECT_FALSE(transcription->finish()); });
  // The server counts a request once it has read all of it, so the cancel falls into the wait for
  // the answer.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  transcription->cancel();
  // EXPECT and not ASSERT, so that a failure still reaches the join; destroying a joinable thread
  // would end the whole program.
  EXPECT_TRUE(server.wait_for_hang_ups(1, std::chrono::seconds(20))) << "the upload went on after the cancel";
  finishing.join();
}

}  // namespace
}  // namespace local_service

/*
 * Checks how the bytes of a sign-in redirect are judged, first as a plain function and then behind
 * a real socket. A code or an error ends the wait; a bad request is answered with 400 and an
 * ignored one gets no bytes, and in both of those cases the server keeps listening. The table
 * covers the verdicts without any network, and the server tests confirm that a verdict turns into
 * the right reply and the right outcome. Both parts build their input with the same request and
 * query helpers, which differ only in the host they name.
 */
#include "auth/callback_request.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "auth/callback_server.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using Kind = CallbackVerdict::Kind;

constexpr std::string_view kAddress = "127.0.0.1:40123";
constexpr std::string_view kState = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg";
constexpr std::string_view kIssuer = "https://localhost:47913";
// The three values a request has to match exactly: the Host header, the state and the decoded
// issuer.
const CallbackExpectation kExpected{kAddress, kState, kIssuer};

// `host` is the complete header line, not just its value, so that cases can vary the letter case
// and spacing of the header itself.
std::string request(std::string target, std::string host = "Host: 127.0.0.1:40123", std::string method = "GET") {
  return method + " " + target + " HTTP/1.1\r\n" + host + "\r\nUser-Agent: test\r\n\r\n";
}

// Supplies a correct state and the percent-encoded form of kIssuer. `extra` is appended as it is,
// so it has to bring its own leading "&".
std::string query(std::string extra) {
  return "/callback?state=" + std::string(kState) + "&iss=https%3A%2F%2Flocalhost%3A47913" + extra;
}

TEST(CallbackRequest, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::string code_or_reason;
  };
  // The longest accepted code and the first one over the limit, 500 and 501 characters.
  const std::string code500(500, 'c'), code501(501, 'c');
  // Combined inputs fix the order of the checks: an error with a wrong state is a bad request, so
  // the state is checked first, while an error with a correct state wins over a code, even when
  // the error is empty. "/callback" has 9 characters, so substr(9) keeps everything from the "?"
  // on. The "full-buffer" case starts with a complete, valid request and is still ignored for its
  // size.
  const Case cases[] = {
      {"accepted", request(query("&code=abc")), Kind::Code, "abc"},
      {"form-decoding", request(query("&code=a%2Bb+c")), Kind::Code, "a+b c"},
      // Lenient as browsers are: a "%" that starts no escape stands for itself.
      {"bare-percent", request(query("&code=100%&x=%zz%4")), Kind::Code, "100%"},
      {"percent-before-fragment", request(query("&code=%4#1")), Kind::Code, "%4"},
      {"fragment-not-read", request(query("&code=a#&code=b#c")), Kind::Code, "a"},
      {"empty-pieces", request(query("&&code=x&")), Kind::Code, "x"},
      {"host-any-case", request(query("&code=x"), "hOST: 127.0.0.1:40123"), Kind::Code, "x"},
      {"bare-lf", "GET " + query("&code=x") + " HTTP/1.1\nHost: 127.0.0.1:40123\n\n", Kind::Code, "x"},
      {"code-500", request(query("&code=" + code500)), Kind::Code, code500},
      {"code-501", request(query("&code=" + code501)), Kind::BadRequest, "Invalid callback code."},
      {"two-codes", request(query("&code=a&code=b")), Kind::BadRequest, "Invalid callback code."},
      {"empty-code", request(query("&code=")), Kind::BadRequest, "Invalid callback code."},
      {"no-code", request(query("")), Kind::BadRequest, "Invalid callback code."},
      {"error", request(query("&error=access_denied")), Kind::Cancelled, ""},
      {"error-and-code", request(query("&code=x&error=")), Kind::Cancelled, ""},
      {"error-wrong-state", request("/callback?state=nope&iss=https%3A%2F%2Flocalhost%3A47913&error=x"),
       Kind::BadRequest, "Invalid callback state or issuer."},
      {"iss-trailing-slash",
       request("/callback?state=" + std::string(kState) + "&iss=https%3A%2F%2Flocalhost%3A47913%2F&code=x"),
       Kind::BadRequest, "Invalid callback state or issuer."},
      {"two-states", request(query("&state=" + std::string(kState) + "&code=x")), Kind::BadRequest,
       "Invalid callback state or issuer."},
      {"no-iss", request("/callback?state=" + std::string(kState) + "&code=x"), Kind::BadRequest,
       "Invalid callback state or issuer."},
      {"state-case",
       request("/callback?state=" + std::string("z") + std::string(kState.substr(1)) +
               "&iss=https%3A%2F%2Flocalhost%3A47913&code=x"),
       Kind::BadRequest, "Invalid callback state or issuer."},
      {"wrong-path", request("/callbackx" + query("&code=x").substr(9)), Kind::BadRequest, "Invalid callback."},
      {"encoded-path", request("/%63allback" + query("&code=x").substr(9)), Kind::BadRequest, "Invalid callback."},
      {"no-target", "GET\r\nHost: 127.0.0.1:40123\r\n\r\n", Kind::BadRequest, "Invalid callback."},
      {"localhost-host", request(query("&code=x"), "Host: localhost:40123"), Kind::Ignore, "Wrong host."},
      {"host-extra-space", request(query("&code=x"), "Host:  127.0.0.1:40123"), Kind::Ignore, "Wrong host."},
      {"host-other-port", request(query("&code=x"), "Host: 127.0.0.1:40124"), Kind::Ignore, "Wrong host."},
      {"no-host", "GET " + query("&code=x") + " HTTP/1.1\r\n\r\n", Kind::Ignore, "Wrong host."},
      {"host-on-request-line-only", "GET " + query("&code=x") + " Host: 127.0.0.1:40123\r\n\r\n", Kind::Ignore,
       "Wrong host."},
      {"post", request(query("&code=x"), "Host: 127.0.0.1:40123", "POST"), Kind::Ignore, "Not a GET request."},
      {"lower-get", request(query("&code=x"), "Host: 127.0.0.1:40123", "get"), Kind::Ignore, "Not a GET request."},
      {"empty", "", Kind::Ignore, "Not a GET request."},
      {"invalid-utf8", request(query("&code=\xff\xfe")), Kind::Code, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"full-buffer", request(query("&code=x")) + std::string(8192, 'a'), Kind::Ignore, "Request too large."},
  };
  for (const Case& c : cases) {
    CallbackVerdict v = judge_callback_request(c.bytes, kExpected);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    if (c.kind == Kind::Code) {
      // For an accepted request the text is the decoded code; otherwise it is the reason. An empty
      // reason in the table means that it is not compared, as in the cancelled cases.
      EXPECT_EQ(v.code, c.code_or_reason) << c.name;
    } else if (!c.code_or_reason.empty()) {
      EXPECT_EQ(v.reason, c.code_or_reason) << c.name;
    }
  }
}

TEST(CallbackRequest, LossyUtf8ReplacesOnlyInvalidSequences) {
  EXPECT_EQ(utf8_lossy("a\xC2\xB7z"), "a\xC2\xB7z");
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // C0 cannot start any valid sequence and AF cannot stand alone, so each byte gets its own
  // replacement character.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // E2 82 is a correct beginning that is cut short, so the two bytes together become one
  // replacement.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  // After ED only 80 to 9F may follow, because higher values would encode surrogates. A0 therefore
  // breaks the sequence at once, and the three bytes are replaced one by one.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CallbackRequest, AnswersAreWrittenExactly) {
  EXPECT_EQ(callback_bad_request_answer(),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string page = callback_connected_answer();
  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Talvira</title><meta name=viewport content='width=device-width'>"
      "<style>body{font:18px system-ui;max-width:640px;margin:15vh auto;padding:32px;color:#14243b;background:#f6f7fb}"
      "h1{color:#2166ec}</style><h1>You're connected.</h1><p>Return to Talvira. This browser tab can be closed.</p>";
  // The expected length is computed from the expected body, so a change to the page text has to
  // show up in the header as well.
  EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; style-src "
                      "'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'\r\nConnection: close\r\n\r\n" +
                      body);
  // Only the end of the page is compared, the part that differs from the connected page.
  EXPECT_TRUE(callback_cancelled_answer().ends_with(
      "</style><h1>Sign-in cancelled</h1><p>You can return to Talvira and try again.</p>"));
}

// The server over a real socket: what each connection receives back, and that the
// sign-in keeps waiting until an acceptable request arrives.
class CallbackServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port. The real number is known only after binding, so the
  // address and the expectation are filled in before the coroutine starts.
  CallbackServerTest() : listener(runtime.io(), asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    expected = CallbackExpectation{address, kState, kIssuer};
    // One wait is started for each test, on the runtime. Its result crosses over to the test
    // through the promise, which can be fulfilled only once.
    asio::co_spawn(runtime.io(), wait_for_callback(listener, expected),
                   [this](std::exception_ptr, Result<std::string> r) { outcome.set_value(std::move(r)); });
  }

  // Sends `bytes` on a new connection and returns everything the server wrote back
  // before closing it.
  std::string exchange(const std::string& bytes) {
    // This context is never run; it only gives the socket an owner, as the calls below all block.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(listener.local_endpoint());
    if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
    std::string reply;
    boost::system::error_code ec;
    // Reads until the server closes the connection. The error code takes the end-of-file that this
    // brings, which would otherwise be thrown, so an ignored request simply yields an empty
    // string.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply;
  }

  std::string host() { return "Host: " + address; }
  // Stops the runtime before the members are destroyed, since the waiting coroutine uses the
  // listener and the expectation.
  ~CallbackServerTest() override { runtime.stop(); }

  // Declared first because the listener is built on its io context; members are destroyed in
  // reverse order, so it also outlives the listener.
  Runtime runtime;
  asio::ip::tcp::acceptor listener;
  std::string address;
  CallbackExpectation expected;
  std::promise<Result<std::string>> outcome;
};

TEST_F(CallbackServerTest, KeepsWaitingThroughRejectedRequestsAndASilentConnection) {
  // An empty reply means ignored, whereas the malformed codes further down get a 400. Neither may
  // end the wait.
  EXPECT_EQ(exchange(request(query("&code=x"), "Host: localhost:1")), "");
  EXPECT_EQ(exchange(request(query("&code=x"), host(), "POST")), "");
  EXPECT_EQ(exchange(request(query("&code=a&code=b"), host())), callback_bad_request_answer());
  EXPECT_EQ(exchange(request(query("&code=" + std::string(501, 'c')), host())), callback_bad_request_answer());
  // Fills the buffer without ever completing a request, so the server has to give up on the size
  // alone.
  EXPECT_EQ(exchange(std::string(8192, 'G')), "");

  // A connection that never speaks holds the server for at most 2 seconds.
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  // Connected before the valid request, so the server meets the silent connection first and must
  // drop it before it can answer the next one.
  silent.connect(listener.local_endpoint());
  EXPECT_EQ(exchange(request(query("&code=" + std::string(500, 'c')), host())), callback_connected_answer());

  auto future = outcome.get_future();
  // Waits with a limit, so a server that never finishes fails the test instead of hanging it. The
  // future may be taken late, as the promise keeps a result already set.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto code = future.get();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, std::string(500, 'c'));
}

TEST_F(CallbackServerTest, AnErrorCallbackShowsTheCancelledPageAndEndsTheSignIn) {
  // Unlike a bad request, a cancellation gets a page for the user and also ends the wait, with an
  // error as the result.
  EXPECT_EQ(exchange(request(query("&error=access_denied"), host())), callback_cancelled_answer());
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Sign-in was cancelled. You can try again at any time.");
}

}  // namespace
}  // namespace talvira

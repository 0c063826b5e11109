// The WebSocket client against a small TLS WebSocket peer that misbehaves on purpose: one
// that never reads (a dead link with a full send buffer), one that floods the stream, and
// one whose certificate no trusted root signed.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <thread>

#include "core/http_client.h"
#include "core/websocket_client.h"
#include "support/loopback_squatter.h"

namespace talvira {

std::string_view development_certificate_pem();
std::string_view development_key_pem();

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Accepts one connection on loopback, completes TLS and the upgrade, then runs `behave`.
class Peer {
 public:
  using Behaviour = std::function<Task<void>(websocket::stream<beast::ssl_stream<beast::tcp_stream>>&)>;

  explicit Peer(Behaviour behave) : Peer(std::move(behave), development_certificate_pem(), development_key_pem()) {}
  Peer(Behaviour behave, std::string_view cert, std::string_view key)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(cert.data(), cert.size()));
    tls_.use_private_key(asio::buffer(key.data(), key.size()), asio::ssl::context::pem);
    // A fixed, small receive buffer (inherited by the accepted socket) so that a peer that
    // never reads stalls the client soon, whatever the machine's buffer auto-tuning allows.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    asio::co_spawn(io_, serve(std::move(behave)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Peer() {
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  Task<void> serve(Behaviour behave) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
    auto [tls_error] =
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return;
    auto [accept_error] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    co_await behave(ws);
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Runs `body` on a runtime with a connection to the peer; fails the test instead of hanging.
template <class T>
T with_connection(const Peer& peer, std::function<Task<T>(WebSocketConnection&)> body) {
  Runtime runtime;
  std::promise<T> answer;
  auto future = answer.get_future();
  runtime.spawn(
      [](const Peer& peer, std::function<Task<T>(WebSocketConnection&)> body, std::promise<T>& answer) -> Task<void> {
        auto connection =
            co_await WebSocketConnection::connect("localhost", peer.port(), "/stream", {}, std::chrono::seconds(10));
        if (!connection) {
          answer.set_exception(std::make_exception_ptr(std::runtime_error("no connection")));
          co_return;
        }
        answer.set_value(co_await body(**connection));
      }(peer, std::move(body), answer));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the client never finished";
    std::abort();  // a hung send cannot be torn down from here
  }
  return future.get();
}

Task<void> never_read(websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws) {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ws;
}

// With a peer that reads nothing the send buffers fill; every kind of send still ends
// within its limit, reporting the timeout.
TEST(WebSocket, EverySendEndsWithinItsLimitWhenThePeerStopsReading) {
  using Send = std::function<Task<std::expected<void, SendError>>(WebSocketConnection&)>;
  const std::string big(16 * 1024 * 1024, 'x');
  const std::pair<const char*, Send> cases[] = {
      {"text", [&](WebSocketConnection& c) { return c.send_text(big, std::chrono::milliseconds(300)); }},
      {"binary", [&](WebSocketConnection& c) { return c.send_binary(big, std::chrono::milliseconds(300)); }},
      // A ping waits behind a write that cannot finish.
      {"ping behind a stuck write",
       [&](WebSocketConnection& c) -> Task<std::expected<void, SendError>> {
         asio::co_spawn(
             co_await asio::this_coro::executor,
             [](WebSocketConnection& c, const std::string& big) -> Task<void> {
               (void)co_await c.send_binary(big, std::chrono::minutes(5));
             }(c, big),
             asio::detached);
         // Control frames may slip in between the write's fragments until the buffers are
         // full, so a ping can get through at first; once the write is stuck, one must end
         // within its limit.
         for (int attempt = 0; attempt < 100; ++attempt) {
           asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
           co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
           auto sent = co_await c.send_ping("", std::chrono::milliseconds(300));
           if (!sent) co_return sent;
         }
         co_return std::expected<void, SendError>{};
       }},
  };
  for (const auto& [name, send] : cases) {
    SCOPED_TRACE(name);
    Peer peer(never_read);
    auto sent = with_connection<std::expected<void, SendError>>(peer, [&](WebSocketConnection& c) { return send(c); });
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), SendError::Timeout);
  }
}

// A peer that floods the stream while nothing is taken: what is kept is bounded by bytes,
// not only by the number of messages; the end of the stream always arrives.
TEST(WebSocket, TheInboxIsBoundedByBytes) {
  auto sent_all = std::make_shared<std::promise<void>>();
  auto flooded = sent_all->get_future().share();
  Peer peer([sent_all](websocket::stream<beast::ssl_stream<beast::tcp_stream>>& ws) -> Task<void> {
    const std::string message(1000000, 'm');
    ws.binary(true);
    for (int i = 0; i < 12; ++i) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    sent_all->set_value();
  });
  auto kept = with_connection<std::pair<std::size_t, bool>>(
      peer, [flooded](WebSocketConnection& c) -> Task<std::pair<std::size_t, bool>> {
        // Nothing is taken until the peer has sent everything and the reader has had time to
        // file it all.
        while (flooded.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
          co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
        std::size_t bytes = 0;
        for (;;) {
          auto message = co_await c.next(std::chrono::seconds(5));
          if (!message) co_return std::pair{bytes, false};
          if (message->kind == StreamMessage::Kind::Ended) co_return std::pair{bytes, true};
          bytes += message->payload.size();
        }
      });
  EXPECT_TRUE(kept.second) << "the end of the stream was lost";
  EXPECT_GT(kept.first, 0u);
  EXPECT_LE(kept.first, WebSocketConnection::kInboxLimitBytes);
}

// Every stream and HTTPS connection trusts the built-in roots (here with the development CA
// that signed the local service's certificate) and nothing else, the first connection of
// the process and the ones after it alike.
TEST(WebSocket, StreamAndHttpsConnectionsTrustOnlyTheBuiltInRoots) {
  const auto [untrusted_cert, untrusted_key] = testing::self_signed_localhost();
  struct Case {
    const char* what;
    std::string_view cert, key;
    bool connects;
  };
  const Case cases[] = {
      {"the local service's certificate", development_certificate_pem(), development_key_pem(), true},
      {"a self-signed certificate", untrusted_cert, untrusted_key, false},
      {"the local service's certificate again", development_certificate_pem(), development_key_pem(), true},
      {"a self-signed certificate again", untrusted_cert, untrusted_key, false},
  };
  HttpClient https;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime runtime;
    Peer stream_peer(never_read, c.cert, c.key);
    std::promise<bool> stream_answer;
    auto stream = stream_answer.get_future();
    runtime.spawn([](const Peer& peer, std::promise<bool>& answer) -> Task<void> {
      auto connection =
          co_await WebSocketConnection::connect("localhost", peer.port(), "/stream", {}, std::chrono::seconds(10));
      answer.set_value(connection.has_value());
    }(stream_peer, stream_answer));
    ASSERT_EQ(stream.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(stream.get(), c.connects) << "stream";

    // Past TLS, the peer refuses a plain request with an HTTP answer: the request was sent.
    Peer https_peer(never_read, c.cert, c.key);
    std::promise<bool> https_answer;
    auto answered = https_answer.get_future();
    runtime.spawn([](HttpClient& https, const Peer& peer, std::promise<bool>& answer) -> Task<void> {
      HttpRequest request;
      request.url = "https://localhost:" + peer.port() + "/";
      request.timeout = std::chrono::seconds(10);
      answer.set_value((co_await https.send(std::move(request))).sent());
    }(https, https_peer, https_answer));
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answered.get(), c.connects) << "https";
  }
  EXPECT_TRUE(https.stop(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace talvira

/*
 * Opens a verified TLS WebSocket and passes incoming messages through an inbox that one coroutine
 * fills and callers empty. connect runs name resolution, TCP, TLS and the HTTP upgrade under a
 * single time limit, and only then starts read_loop. The connection object, the reader and running
 * sends share one Impl by shared_ptr, so a suspended operation keeps its state alive. Closing the
 * socket makes pending reads and writes fail, and the reader then queues Ended. No lock guards
 * this state, so all of it must run on one thread.
 */
#include "core/websocket_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <tuple>

#include "core/loopback_trust.h"
#include "core/trust_store.h"

namespace talvira {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Operations given this token return their error code as a value instead of throwing it.
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<ssl::context> make_tls_context(const std::string& host) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Leaves TLS 1.2 and later.
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (adds_loopback_ca(host)) {
    // The local service's CA joins the built-in roots for a loopback host only.
    const std::string roots = trusted_roots_for_host(host);
    error_code ignored;
    tls->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ignored);
  } else {
    use_trust_store(tls->native_handle());
  }
  // Without verify_peer a client handshake would go through with any certificate. It also settles
  // the results ignored above: a root that did not load is not trusted, so a peer relying on it is
  // refused.
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

// Closes `socket` when `limit` passes before `disarm` is called; the caller learns from
// `fired` that its operation failed because of the limit.
class Watchdog {
 public:
  // Starts the timer at once. The handler holds State by shared_ptr because it can still run after
  // the Watchdog is gone. The flags are plain bools, so handler and owner must share a thread.
  Watchdog(const asio::any_io_executor& executor, std::chrono::milliseconds limit, std::function<void()> on_fire)
      : state_(std::make_shared<State>(executor)) {
    state_->timer.expires_after(limit);
    state_->timer.async_wait([state = state_, on_fire = std::move(on_fire)](error_code ec) {
      // Cancelling cannot recall a handler already queued as expired, so disarmed is checked too.
      // Otherwise on_fire could touch what its owner has destroyed, such as the resolver in
      // connect.
      if (ec || state->disarmed) return;
      state->fired = true;
      on_fire();
    });
  }
  ~Watchdog() { disarm(); }
  // True when the limit had not fired. The destructor calls it again, which changes nothing, and
  // also covers a coroutine destroyed while it waits.
  bool disarm() {
    state_->disarmed = true;
    state_->timer.cancel();
    return !state_->fired;
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool fired = false;
    bool disarmed = false;
  };
  std::shared_ptr<State> state_;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Resolves, connects and completes the TLS handshake with SNI and host-name verification.
Task<error_code> open_tls(TlsStream& stream, tcp::resolver& resolver, const std::string& host,
                          const std::string& port) {
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(connect_address(host), port, kTupleAwaitable);
  if (resolve_error) co_return resolve_error;
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kTupleAwaitable);
  if (connect_error) co_return connect_error;
  // Small writes go out at once: the stream sends a 20 ms block of audio at a time, and the
  // handshake's last flight must not wait for the service's delayed acknowledgement.
  error_code ignored;
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ignored);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return error_code(asio::error::invalid_argument);
  // verify_peer alone checks the certificate chain; this callback also requires the certificate to
  // match host. It and the SNI name must be set before the handshake, which uses both.
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, kTupleAwaitable);
  co_return handshake_error;
}

// Whether the TLS handshake failed because the peer's certificate was not accepted (no
// trusted root, or not for this host).
bool certificate_refused(TlsStream& stream, const error_code& ec) {
  // Either sign is enough: the verify result OpenSSL recorded on the stream, or an SSL error whose
  // reason is a failed verification. A refused TCP connection shows neither.
  if (SSL_get_verify_result(stream.native_handle()) != X509_V_OK) return true;
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace

struct WebSocketConnection::Impl : std::enable_shared_from_this<Impl> {
  // ws is built from *tls, so tls must stay declared before it: members are initialised in
  // declaration order.
  Impl(asio::any_io_executor executor, std::shared_ptr<ssl::context> context)
      : tls(std::move(context)), ws(executor, *tls), wake(executor) {}

  std::shared_ptr<ssl::context> tls;
  websocket::stream<TlsStream> ws;
  // Filled by the reader and emptied by `next`, both on the runtime thread; `wake` is
  // cancelled to tell a waiting `next` that something arrived.
  std::deque<StreamMessage> inbox;
  // Sum of the payload sizes in inbox: push adds, take_from subtracts.
  std::size_t inbox_bytes = 0;
  asio::steady_timer wake;
  // Set when take_from hands out Ended, not when the stream ends, so messages queued earlier are
  // still delivered first.
  bool ended = false;
  bool closed = false;

  void push(StreamMessage message) {
    // A message that does not fit is dropped: with 4,194,000 bytes queued, 304 remain, so a
    // payload of 304 is kept and one of 305 is not. The subtraction cannot wrap, because
    // inbox_bytes never passes the limit. Ended skips the test, since a reader facing a full inbox
    // must still learn of the end; its payload is empty.
    if (message.kind != StreamMessage::Kind::Ended &&
        (inbox.size() >= 4096 || message.payload.size() > kInboxLimitBytes - inbox_bytes))
      return;
    inbox_bytes += message.payload.size();
    inbox.push_back(std::move(message));
    wake.cancel();
  }

  enum class Frame { Binary, Text, Ping };

  // One outgoing frame within `limit`; past it the connection is closed, which ends the
  // write with an error.
  static Task<std::expected<void, SendError>> send(std::shared_ptr<Impl> self, Frame frame, std::string_view payload,
                                                   std::chrono::milliseconds limit) {
    // payload is only a view, so its bytes must outlive this task. Beast allows one message write
    // at a time, so a caller must let one send finish before starting the next.
    if (self->closed) co_return std::unexpected(SendError::Failed);
    auto executor = co_await asio::this_coro::executor;
    Watchdog watchdog(executor, limit, [weak = std::weak_ptr<Impl>(self)] {
      if (auto me = weak.lock()) me->close_now();
    });
    error_code ec;
    if (frame == Frame::Ping) {
      // A WebSocket control frame carries at most 125 bytes of payload; a ping of 200 bytes is cut
      // to its first 125.
      const auto head = payload.substr(0, 125);
      const websocket::ping_data data(head.data(), head.size());
      std::tie(ec) = co_await self->ws.async_ping(data, kTupleAwaitable);
    } else {
      self->ws.text(frame == Frame::Text);
      std::size_t written = 0;
      std::tie(ec, written) =
          co_await self->ws.async_write(asio::buffer(payload.data(), payload.size()), kTupleAwaitable);
      self->ws.binary(true);
    }
    // Checked before ec: the watchdog closes the socket, so the write fails as well and would
    // otherwise be reported as Failed.
    if (!watchdog.disarm()) co_return std::unexpected(SendError::Timeout);
    if (ec) co_return std::unexpected(SendError::Failed);
    co_return std::expected<void, SendError>{};
  }

  // Runs for the life of the connection: every message and control frame goes to `inbox`
  // in arrival order; the end of the stream is the last item.
  static Task<void> read_loop(std::shared_ptr<Impl> self) {
    // Beast calls this from within a read, so control frames arrive only while the loop below is
    // reading. The callback is stored in ws, inside Impl; a shared_ptr here would make Impl own
    // itself and never be freed.
    self->ws.control_callback(
        [weak = std::weak_ptr<Impl>(self)](websocket::frame_type kind, beast::string_view payload) {
          auto me = weak.lock();
          if (!me) return;
          StreamMessage message;
          message.payload = std::string(payload);
          message.kind = kind == websocket::frame_type::ping   ? StreamMessage::Kind::Ping
                         : kind == websocket::frame_type::pong ? StreamMessage::Kind::Pong
                                                               : StreamMessage::Kind::Close;
          me->push(std::move(message));
        });
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await self->ws.async_read(buffer, kTupleAwaitable);
      // A peer's close, a network error, an oversized message and close_now all end the loop here,
      // and the consumer sees the same Ended for each.
      if (ec) break;
      StreamMessage message;
      message.kind = self->ws.got_text() ? StreamMessage::Kind::Text : StreamMessage::Kind::Binary;
      message.payload = beast::buffers_to_string(buffer.data());
      self->push(std::move(message));
    }
    self->push(StreamMessage{StreamMessage::Kind::Ended, {}});
  }

  // Drops the TCP connection without a WebSocket close frame. Pending reads and writes complete
  // with errors, which is how the watchdog ends a stuck operation. Later calls do nothing, and a
  // shutdown error on a socket that never connected is ignored.
  void close_now() {
    if (closed) return;
    closed = true;
    error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }
};

WebSocketConnection::WebSocketConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// read_loop holds its own reference to Impl, so releasing impl_ would not stop it; closing makes
// its read fail and lets Impl go.
WebSocketConnection::~WebSocketConnection() { close(); }

void WebSocketConnection::close() {
  if (!impl_) return;
  impl_->close_now();
}

Task<std::expected<std::unique_ptr<WebSocketConnection>, ConnectError>> WebSocketConnection::connect(
    std::string host, std::string port, std::string target, std::vector<std::pair<std::string, std::string>> headers,
    std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(executor, make_tls_context(host));
  tcp::resolver resolver(executor);
  // Closing the socket does not stop a name lookup, so the resolver is cancelled separately. It is
  // captured by reference, which holds because watchdog is declared after it and so is destroyed
  // first.
  Watchdog watchdog(executor, limit, [&resolver, weak = std::weak_ptr<Impl>(impl)] {
    resolver.cancel();
    if (auto me = weak.lock()) me->close_now();
  });

  error_code ec = co_await open_tls(impl->ws.next_layer(), resolver, host, port);
  if (!ec) {
    // Turns off Beast's own handshake and idle timeouts and its keep-alive pings, leaving the
    // watchdogs to set the limits.
    impl->ws.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // Runs while the upgrade request is built. The erase comes first, so a User-Agent among the
    // given headers survives; set replaces, so the last of two equal names wins.
    impl->ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    const std::string host_header = host + ":" + port;
    auto [handshake_error] = co_await impl->ws.async_handshake(host_header, target, kTupleAwaitable);
    ec = handshake_error;
  }
  // Tested before ec, because a fired watchdog also shows up as an ordinary error. A handshake
  // that finished just as the limit fired counts as a timeout too, since its socket is already
  // closed.
  const bool in_time = watchdog.disarm();
  if (!in_time) co_return std::unexpected(ConnectError::Timeout);
  if (ec) {
    const bool refused = is_loopback_host(host) && certificate_refused(impl->ws.next_layer(), ec);
    impl->close_now();
    co_return std::unexpected(refused ? ConnectError::CertificateRefused : ConnectError::Failed);
  }
  impl->ws.binary(true);
  // A message over 1 MiB fails the read and so ends the stream. This must be set before the reader
  // starts.
  impl->ws.read_message_max(1024 * 1024);
  asio::co_spawn(executor, Impl::read_loop(impl), asio::detached);
  co_return std::unique_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

// Not a coroutine and makes no copy: the caller must keep bytes alive until the returned task has
// finished.
Task<std::expected<void, SendError>> WebSocketConnection::send_binary(std::span<const char> bytes,
                                                                      std::chrono::milliseconds limit) {
  return Impl::send(impl_, Impl::Frame::Binary, std::string_view(bytes.data(), bytes.size()), limit);
}

Task<std::expected<void, SendError>> WebSocketConnection::send_text(std::string text, std::chrono::milliseconds limit) {
  // Awaited here rather than returned, so that text, held in this coroutine's frame, outlives the
  // write that views it.
  auto result = co_await Impl::send(impl_, Impl::Frame::Text, text, limit);
  co_return result;
}

Task<std::expected<void, SendError>> WebSocketConnection::send_ping(std::string payload,
                                                                    std::chrono::milliseconds limit) {
  auto result = co_await Impl::send(impl_, Impl::Frame::Ping, payload, limit);
  co_return result;
}

// Meant for one waiter at a time: setting the timer again cancels a wait already in progress, and
// that earlier call would return early.
Task<std::optional<StreamMessage>> WebSocketConnection::next(std::chrono::milliseconds wait) {
  auto self = impl_;
  if (self->ended) co_return StreamMessage{StreamMessage::Kind::Ended, {}};
  if (self->inbox.empty()) {
    self->wake.expires_after(wait);
    // The error is ignored because the inbox decides: a message that arrives just as the timer
    // expires is still returned.
    auto [ec] = co_await self->wake.async_wait(kTupleAwaitable);
    (void)ec;
  }
  co_return take_from(*self);
}

std::optional<StreamMessage> WebSocketConnection::take() { return take_from(*impl_); }

std::size_t WebSocketConnection::inbox_bytes() const { return impl_->inbox_bytes; }

// The connection itself may be gone by the time a wait ends; the shared state is not.
std::optional<StreamMessage> WebSocketConnection::take_from(Impl& self) {
  if (self.ended) return StreamMessage{StreamMessage::Kind::Ended, {}};
  if (self.inbox.empty()) return std::nullopt;
  std::optional<StreamMessage> got = std::move(self.inbox.front());
  self.inbox.pop_front();
  self.inbox_bytes -= got->payload.size();
  // From here on each call answers Ended without looking at the inbox.
  if (got->kind == StreamMessage::Kind::Ended) self.ended = true;
  return got;
}

}  // namespace talvira

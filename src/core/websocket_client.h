#pragma once
// A TLS WebSocket client (Boost.Beast over Asio SSL): SNI, host-name verification against
// trusted_roots_for_host() (the built-in roots; for a loopback host also the local
// service's CA), no subprotocol, no extension. One connection lives on the runtime
// thread for the span of one recording session; a reader coroutine owned by the connection
// turns every incoming message and control frame into a StreamMessage, so a wait for the
// next message can time out without losing one. Beast itself stays inside the .cpp file.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace talvira {

struct StreamMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close, Ended };
  Kind kind = Kind::Ended;
  std::string payload;  // message text, binary payload, control payload or close reason
};

// CertificateRefused: a peer on this computer's loopback showed a certificate no trusted
// root vouches for (another program holds the port).
enum class ConnectError { Timeout, Failed, CertificateRefused };
enum class SendError { Timeout, Failed };

class WebSocketConnection {
 public:
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Opens wss://host:port/target with exactly the given extra headers, within `limit`
  // (name resolution, TCP, TLS and the HTTP upgrade together).
  static Task<std::expected<std::unique_ptr<WebSocketConnection>, ConnectError>> connect(
      std::string host, std::string port, std::string target, std::vector<std::pair<std::string, std::string>> headers,
      std::chrono::milliseconds limit);

  // Each send ends within `limit`: a send that takes longer tears the connection down, so
  // a dead link with a full send buffer never holds the caller.
  Task<std::expected<void, SendError>> send_binary(std::span<const char> bytes, std::chrono::milliseconds limit);
  Task<std::expected<void, SendError>> send_text(std::string text, std::chrono::milliseconds limit);
  Task<std::expected<void, SendError>> send_ping(std::string payload, std::chrono::milliseconds limit);

  // The next message, or nothing when none arrived within `wait`. After the stream has
  // ended every call answers Ended at once. Messages not yet taken are kept up to
  // `kInboxLimitBytes` of payload (and 4,096 messages); a peer that floods the stream
  // loses its newest messages, never our memory.
  Task<std::optional<StreamMessage>> next(std::chrono::milliseconds wait);

  // The oldest message not yet taken, without waiting; nothing when none is there.
  std::optional<StreamMessage> take();

  // The payload bytes of the messages not yet taken.
  std::size_t inbox_bytes() const;

  // Closes the connection without waiting for the peer.
  void close();

  static constexpr std::size_t kInboxLimitBytes = 4 * 1024 * 1024;

  struct Impl;

 private:
  explicit WebSocketConnection(std::shared_ptr<Impl> impl);
  static std::optional<StreamMessage> take_from(Impl& impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvira

#pragma once
// A TLS WebSocket client (Boost.Beast over Asio SSL): SNI, host-name verification against
// trusted_roots_pem(), no subprotocol, no extension. One connection lives on the runtime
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

enum class ConnectError { Timeout, Failed };
enum class SendError { Timeout, Failed };

class WebSocketConnection {
 public:
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // Opens wss://host:port/target with exactly the given extra headers, within `limit`
  // (name resolution, TCP, TLS and the HTTP upgrade together).
  static Task<std::expected<std::unique_ptr<WebSocketConnection>, ConnectError>> connect(
      std::string host, std::string port, std::string target,
      std::vector<std::pair<std::string, std::string>> headers, std::chrono::milliseconds limit);

  // One binary message; the connection is torn down when it takes longer than `limit`.
  Task<std::expected<void, SendError>> send_binary(std::span<const char> bytes, std::chrono::milliseconds limit);
  Task<bool> send_text(std::string text);
  Task<bool> send_ping(std::string payload);
  Task<bool> send_pong(std::string payload);

  // The next message, or nothing when none arrived within `wait`. After the stream has
  // ended every call answers Ended at once.
  Task<std::optional<StreamMessage>> next(std::chrono::milliseconds wait);

  // Closes the connection without waiting for the peer.
  void close();

  struct Impl;

 private:
  explicit WebSocketConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvira

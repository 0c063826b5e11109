// What the service's end of the recording stream can send: after a real TLS WebSocket
// handshake with the in-process local service, the input goes out as raw bytes (frames,
// good or bad), then the service hangs up. The client's WebSocket connection must turn
// them into messages within its limits and then end, and the session's reading of each
// message ("ready", "result" and its result object) must hold for every one of them.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>

#include "core/websocket_client.h"
#include "dictation/recording_session.h"
#include "fuzz_target.h"
#include "local_service/local_service.h"
#include "local_service/upgrade.h"

namespace {

using namespace talvira;
using namespace std::chrono_literals;

std::mutex input_mutex;
std::string service_sends;

struct Service {
  Service() {
    port = std::to_string(service.start());
    local_service::route_upgrade(
        service, "/desktop/stream/",
        [](local_service::TlsStream& tls, local_service::UpgradeRequest& request) -> Task<void> {
          boost::beast::websocket::stream<local_service::TlsStream&> ws(tls);
          auto [refused] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
          if (refused) co_return;
          std::string bytes;
          {
            std::lock_guard lock(input_mutex);
            bytes = service_sends;
          }
          (void)co_await asio::async_write(tls, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        });
  }
  local_service::LocalService service;
  Runtime runtime;
  std::string port;
};

Service& service() {
  static Service* made = new Service;  // lives until the process ends
  return *made;
}

// The session's reading of one message, and what must hold for it.
void check_message(const StreamMessage& message) {
  if (message.kind == StreamMessage::Kind::Ping || message.kind == StreamMessage::Kind::Pong ||
      message.kind == StreamMessage::Kind::Close) {
    FUZZ_CHECK(message.payload.size() <= 125);
  } else {
    FUZZ_CHECK(message.payload.size() <= 1024 * 1024);
  }
  auto value = parse_json_strict(message.payload);
  if (value && value->is_object() && value->contains("type") && (*value)["type"] == "result") {
    auto text = interpret_result(*value);
    FUZZ_CHECK(text ? !text->empty() : !text.error().empty());
  }
}

Task<void> read_stream() {
  auto connection = co_await WebSocketConnection::connect("localhost", service().port, "/desktop/stream/fuzz", {}, 10s);
  FUZZ_CHECK(connection.has_value());
  for (int messages = 0;; ++messages) {
    // The service has hung up after its bytes, so the stream must end without waiting.
    auto message = co_await (*connection)->next(10s);
    FUZZ_CHECK(message.has_value());
    if (message->kind == StreamMessage::Kind::Ended) break;
    FUZZ_CHECK(messages < 1 << 20);
    check_message(*message);
  }
  // Once ended, the stream stays ended.
  auto after = co_await (*connection)->next(0ms);
  FUZZ_CHECK(after && after->kind == StreamMessage::Kind::Ended);
  (*connection)->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  {
    std::lock_guard lock(input_mutex);
    service_sends.assign(reinterpret_cast<const char*>(data), size);
  }
  auto done = asio::co_spawn(s.runtime.io(), read_stream(), asio::use_future);
  FUZZ_CHECK(done.wait_for(30s) == std::future_status::ready);
  done.get();
  return 0;
}

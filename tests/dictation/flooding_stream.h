#pragma once
// A stand-in for a broken or hostile dictation service's recording stream: after "ready" it
// sends, as fast as the connection takes them, results that are not the outcome and large
// partials whose words change every time, until it has received `flood_bytes` of audio (so
// nothing of the flood is still on its way when the client sends "finish"); after "finish"
// it sends the one real result and closes. Served on the stream path of a local_service::LocalService.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <string>

#include "local_service/upgrade.h"

namespace talvira::testing {

class FloodingStream {
 public:
  static constexpr std::size_t kPartialBytes = 120 * 1024;
  // The words of every result sent before "finish" (repeated to the partials' size).
  static constexpr const char* kEarlyText = "words sent before the recording was finished";

  FloodingStream(local_service::LocalService& service, std::string final_text, std::size_t flood_bytes)
      : state_(std::make_shared<State>()) {
    state_->final_text = std::move(final_text);
    state_->flood_bytes = flood_bytes;
    local_service::route_upgrade(
        service, "/desktop/stream/",
        [state = state_](local_service::TlsStream& tls, local_service::UpgradeRequest& request) {
          return serve(state, tls, request);
        });
  }

  std::size_t results_sent() const { return state_->results.load(); }
  std::size_t partials_sent() const { return state_->partials.load(); }
  bool finished() const { return state_->finished.load(); }

 private:
  struct State {
    std::string final_text;
    std::size_t flood_bytes = 0;
    std::atomic<std::size_t> audio_bytes{0};
    std::atomic<std::size_t> results{0};
    std::atomic<std::size_t> partials{0};
    std::atomic<bool> finished{false};
  };
  using WebSocket = boost::beast::websocket::stream<local_service::TlsStream&>;

  static boost::asio::awaitable<void> serve(std::shared_ptr<State> state, local_service::TlsStream& tls,
                                            local_service::UpgradeRequest& request) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
    WebSocket ws(tls);
    auto [accept_error] = co_await ws.async_accept(request, kNoThrow);
    if (accept_error) co_return;
    ws.text(true);
    std::string ready = R"({"type":"ready"})";
    auto [ready_error, ignored] = co_await ws.async_write(asio::buffer(ready), kNoThrow);
    (void)ignored;
    if (ready_error) co_return;
    co_await (read_until_closed(state, ws) && flood(state, ws));
  }

  static boost::asio::awaitable<void> read_until_closed(std::shared_ptr<State> state, WebSocket& ws) {
    namespace asio = boost::asio;
    for (;;) {
      boost::beast::flat_buffer buffer;
      auto [error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) break;
      if (!ws.got_text()) state->audio_bytes += size;
      if (ws.got_text() && boost::beast::buffers_to_string(buffer.data()) == R"({"type":"finish"})")
        state->finished.store(true);
    }
    state->finished.store(true);
  }

  static boost::asio::awaitable<void> flood(std::shared_ptr<State> state, WebSocket& ws) {
    namespace asio = boost::asio;
    std::string early_text = kEarlyText;
    while (early_text.size() < kPartialBytes) early_text += std::string(" ") + kEarlyText;
    const std::string early_result =
        json{{"type", "result"}, {"state", "complete"}, {"text", early_text}, {"billed_seconds", 1}}.dump();
    for (std::size_t round = 0; !state->finished.load() && state->audio_bytes.load() < state->flood_bytes; ++round) {
      std::string message = early_result;
      if (round % 2 == 1) {
        std::string words = std::to_string(round) + " ";
        while (words.size() < kPartialBytes) words += "hello world ";
        message = json{{"type", "partial"}, {"text", words}}.dump();
      }
      auto [error, size] = co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
      (void)size;
      if (error) co_return;
      (round % 2 == 1 ? state->partials : state->results) += 1;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!state->finished.load()) {
      pause.expires_after(std::chrono::milliseconds(10));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::string outcome =
        json{{"type", "result"}, {"state", "complete"}, {"text", state->final_text}, {"billed_seconds", 1}}.dump();
    (void)co_await ws.async_write(asio::buffer(outcome), asio::as_tuple(asio::use_awaitable));
    (void)co_await ws.async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  }

  std::shared_ptr<State> state_;
};

}  // namespace talvira::testing

#include "auth/callback_server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace talvira {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kReadLimit = std::chrono::seconds(2);

Task<void> answer(tcp::socket& socket, const std::string& text) {
  // A failure to write is ignored: the browser has gone, the sign-in goes on.
  (void)co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Task<Result<std::string>> wait_for_callback(tcp::acceptor& listener, const CallbackExpectation& expected) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [accept_error, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return fail("Login callback failed.");

    std::array<char, kCallbackBufferSize> buffer;
    asio::steady_timer limit(executor, kReadLimit);
    auto read = co_await (socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() == 1) continue;  // silent for 2 seconds: the next connection is served
    auto [read_error, count] = std::get<0>(read);
    if (read_error) continue;

    CallbackVerdict v = judge_callback_request(std::string_view(buffer.data(), count), expected);
    // The answer text is a named local: g++ 12 mishandles by-value temporaries inside a
    // co_await expression.
    std::string text;
    switch (v.kind) {
      case CallbackVerdict::Kind::Ignore:
        break;
      case CallbackVerdict::Kind::BadRequest:
        text = callback_bad_request_answer();
        break;
      case CallbackVerdict::Kind::Cancelled:
        text = callback_cancelled_answer();
        break;
      case CallbackVerdict::Kind::Code:
        text = callback_connected_answer();
        break;
    }
    if (!text.empty()) co_await answer(socket, text);
    if (v.kind == CallbackVerdict::Kind::Cancelled) co_return fail(kSignInCancelled);
    if (v.kind == CallbackVerdict::Kind::Code) co_return std::move(v.code);
    // The socket closes as it goes out of scope.
  }
}

}  // namespace talvira

// What the recording session keeps of the messages a service sends before "finish", against
// a stand-in service that floods its stream with results and large partials.
#include "dictation/early_messages.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>

#include "flooding_stream.h"
#include "support/fake_shell.h"

namespace talvira {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct FloodSeen {
  std::size_t peak_kept_bytes = 0;  // the stream's inbox and what the session holds, together
  milliseconds took{0};
};

// Ten seconds of the session's recording loop (a take every 20 ms) against the flood.
Task<FloodSeen> watch_flood(App& app, std::string port) {
  FloodSeen seen;
  auto stream = co_await WebSocketConnection::connect("localhost", std::move(port), "/desktop/stream/flood", {},
                                                      std::chrono::seconds(10));
  if (!stream) co_return seen;
  auto ready = co_await (*stream)->next(std::chrono::seconds(10));
  if (!ready || ready->kind != StreamMessage::Kind::Text) co_return seen;
  EarlyMessages early(app);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < std::chrono::seconds(10)) {
    tick.expires_after(milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
    early.take(**stream);
    seen.peak_kept_bytes = std::max(seen.peak_kept_bytes, (*stream)->inbox_bytes() + early.kept_bytes());
  }
  seen.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  co_return seen;
}

TEST(EarlyMessages, AFloodingServiceNeitherGrowsTheAppNorFloodsThePages) {
  testing::Harness h;
  ASSERT_TRUE(h.setup());
  local_service::LocalService service;
  const auto port = service.start();
  testing::FloodingStream flood(service, "unused", SIZE_MAX);

  std::promise<FloodSeen> answer;
  auto seen_future = answer.get_future();
  h.runtime.spawn([](App& app, std::string port, std::promise<FloodSeen>& out) -> Task<void> {
    out.set_value(co_await watch_flood(app, std::move(port)));
  }(h.app, std::to_string(port), answer));
  ASSERT_EQ(seen_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const FloodSeen seen = seen_future.get();
  ASSERT_GT(seen.took.count(), 0) << "no stream";

  // At most four partials a second reach the pages, each of a bounded size.
  const std::size_t allowed = static_cast<std::size_t>(seen.took.count() / kPartialInterval.count()) + 1;
  ASSERT_GT(flood.partials_sent(), allowed) << "the stand-in did not flood the stream";
  h.shell.drain_main();
  const auto partials = h.shell.events_named("dictation-partial");
  EXPECT_LE(partials.size(), allowed);
  EXPECT_FALSE(partials.empty());
  std::size_t oversized = 0;
  for (const auto& e : partials) oversized += e.payload.at("text").get<std::string>().size() > kPartialLimitBytes;
  EXPECT_EQ(oversized, 0u);
  // The stream's own inbox is full all the time; nothing else piles up beside it.
  EXPECT_LE(seen.peak_kept_bytes, WebSocketConnection::kInboxLimitBytes + 2 * kPartialLimitBytes);
  service.stop();
}

}  // namespace
}  // namespace talvira

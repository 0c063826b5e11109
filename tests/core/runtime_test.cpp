#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>
#include <stdexcept>

#include "core/async_mutex.h"
#include "core/json.h"
#include "core/runtime.h"

namespace talvira {
namespace {

template <class T>
T await_on(Runtime& runtime, Task<T> task) {
  std::promise<T> out;
  auto future = out.get_future();
  runtime.spawn([](Task<T> t, std::promise<T>& p) -> Task<void> {
    try {
      p.set_value(co_await std::move(t));
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }(std::move(task), out));
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("timed out");
  return future.get();
}

TEST(RuntimeTest, BlockingWorkRunsOffTheRuntimeThreadAndResumesOnIt) {
  Runtime runtime;
  auto result = await_on(runtime, [](Runtime& rt) -> Task<std::pair<bool, bool>> {
    auto runtime_thread = std::this_thread::get_id();
    bool off = co_await rt.run_blocking([&] { return std::this_thread::get_id() != runtime_thread; });
    co_return std::pair{off, std::this_thread::get_id() == runtime_thread};
  }(runtime));
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);
}

TEST(RuntimeTest, AnExceptionInBlockingWorkReachesTheAwaitingCoroutine) {
  Runtime runtime;
  EXPECT_THROW(await_on(runtime, [](Runtime& rt) -> Task<int> {
                 co_return co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
               }(runtime)),
               std::runtime_error);
}

TEST(AsyncMutexTest, TryLockFailsWhileHeldAndLockWaitsForRelease) {
  Runtime runtime;
  AsyncMutex mutex(runtime.io().get_executor());
  auto order = await_on(runtime, [](AsyncMutex& m, Runtime& rt) -> Task<std::string> {
    std::string log;
    auto first = co_await m.lock();
    log += m.try_lock() ? "T" : "t";
    // A second holder queues behind the first until it releases.
    std::promise<void> second_done;
    rt.spawn([](AsyncMutex& m, std::string& log, std::promise<void>& done) -> Task<void> {
      auto g = co_await m.lock();
      log += "2";
      done.set_value();
    }(m, log, second_done));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    log += "1";
    first.release();
    auto done = second_done.get_future();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    log += m.try_lock() ? "T" : "t";
    co_return log;
  }(mutex, runtime));
  EXPECT_EQ(order, "t12T");
}

TEST(StrictJsonTest, RefusesDuplicatesAndTrailingContent) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},
      {"  {\"a\": 1}\n\t", true},
      {"{\"a\": {\"b\": 1, \"c\": 2}, \"b\": 1}", true},
      {"{\"a\": 1, \"a\": 2}", false},
      {"{\"a\": {\"b\": 1, \"b\": 2}}", false},
      {"[{\"a\": 1}, {\"a\": 2}]", true},
      {"{} {}", false},
      {"{}x", false},
      {"", false},
      {"{\"a\": 1,}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_json_strict(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace talvira

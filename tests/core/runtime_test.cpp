#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/async_mutex.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/send_gate.h"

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
  EXPECT_THROW(await_on(runtime,
                        [](Runtime& rt) -> Task<int> {
                          co_return co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
                        }(runtime)),
               std::runtime_error);
}

// A blocking call that does not return (a keyring prompt nobody answers) must not hold up
// the end of the runtime: stop() waits its limit, reports it, and returns; tasks still
// waiting are destroyed.
TEST(RuntimeTest, StopDoesNotWaitForABlockingCallThatNeverReturns) {
  auto stop_answer = std::make_shared<std::promise<bool>>();
  auto stopped = stop_answer->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto inside = entered.get_future();
  std::thread quitting;
  {
    Runtime runtime;
    runtime.spawn([](Runtime& rt, std::shared_future<void> released, std::promise<void>& entered) -> Task<void> {
      // Named before the wait: g++ 12 mishandles a temporary lambda inside co_await.
      auto wait_for_release = [released, &entered] {
        entered.set_value();
        released.wait();
      };
      co_await rt.run_blocking(std::move(wait_for_release));
    }(runtime, released, entered));
    ASSERT_EQ(inside.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    quitting =
        std::thread([&runtime, stop_answer] { stop_answer->set_value(runtime.stop(std::chrono::milliseconds(200))); });
    const bool ended = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    release.set_value();  // lets the call end either way, so a failing test does not hang
    quitting.join();
    ASSERT_TRUE(ended) << "stop() waited for the blocking call";
    EXPECT_FALSE(stopped.get());
  }
  // Once the call returns, the abandoned pool's thread can be joined.
  EXPECT_TRUE(Runtime::join_abandoned(std::chrono::seconds(10)));
  // With nothing blocking, stop() frees the pool and says so.
  Runtime idle;
  EXPECT_TRUE(idle.stop());
}

// A thread of its own keeps sending to a task that waits on a channel while the runtime
// stops and destroys that task: the sends must never complete the wait being destroyed
// (without the gate the sending thread crashed about once in a thousand stops).
TEST(RuntimeTest, SendsFromAnotherThreadNeverRaceTheTasksBeingDestroyedAtStop) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  for (int round = 0; round < 1000; ++round) {
    Runtime runtime;
    auto channel = std::make_shared<Channel>(runtime.io().get_executor(), 0);
    std::atomic<bool> waiting{false};
    runtime.spawn([](std::shared_ptr<Channel> channel, std::atomic<bool>& waiting) -> Task<void> {
      for (;;) {
        waiting = true;
        auto [error, value] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
      }
    }(channel, waiting));
    while (!waiting) std::this_thread::yield();
    std::atomic<bool> done{false};
    std::thread sender([&] {
      while (!done)
        send_from_thread(channel->get_executor(), [&] { channel->try_send(boost::system::error_code{}, round); });
    });
    runtime.stop();
    EXPECT_FALSE(send_from_thread(channel->get_executor(), [] {})) << "the gate stayed open after stop";
    done = true;
    sender.join();
  }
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

#pragma once
// The asynchronous runtime: one io_context on its own thread ("runtime") for every
// background task and task command, and a small pool for blocking calls (secret store,
// microphone test, typing) that are awaited from coroutines so the runtime never stalls.
// Created once at start-up; destroyed last, after the shell's loop has ended.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace talvira {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned blocking_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Starts a coroutine on the runtime thread. An exception escaping it is swallowed
  // here: tasks turn their own failures into sentences before that.
  template <class T>
  void spawn(Task<T> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr, auto&&...) {});
  }
  void spawn(Task<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr) {});
  }

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on the runtime
  // thread with its result.
  template <class F>
  Task<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    auto executor = co_await asio::this_coro::executor;
    // The initiation is a named local: g++ 12 destroys a lambda temporary that sits inside
    // a co_await expression twice.
    auto initiation = [this, executor, fn = std::move(fn)](auto handler) mutable {
          asio::post(pool_, [executor, fn = std::move(fn), handler = std::move(handler)]() mutable {
            Holder<R> out;
            std::exception_ptr error;
            try {
              if constexpr (std::is_void_v<R>) {
                fn();
              } else {
                out.value.emplace(fn());
              }
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(executor, [handler = std::move(handler), error, out = std::move(out)]() mutable {
              std::move(handler)(error, std::move(out));
            });
          });
        };
    auto holder = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Holder<R>)>(
        std::move(initiation), asio::use_awaitable);
    co_return std::move(holder).then_value();
  }

  void stop();

 private:
  template <class R>
  struct Holder {
    std::optional<R> value;
    R then_value() && { return std::move(*value); }
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::thread thread_;
};

template <>
struct Runtime::Holder<void> {
  void then_value() && {}
};

}  // namespace talvira

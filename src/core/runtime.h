#pragma once
// The asynchronous runtime: one io_context on its own thread ("runtime") for every
// background task and task command, and a small pool for blocking calls (secret store,
// microphone test, typing) that are awaited from coroutines so the runtime never stalls.
// Created once at start-up; destroyed last, after the shell's loop has ended.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

  asio::io_context& io() { return *io_; }

  // Starts a coroutine on the runtime thread. An exception escaping it ends only that
  // task, so every task keeps its own barrier that turns a failure into its sentence and
  // runs its clean-up (the dictation task, the warm start's connection attempt, the
  // bridge's task commands, sign-in, the portal session).
  template <class T>
  void spawn(Task<T> task) {
    asio::co_spawn(*io_, std::move(task), [](const std::exception_ptr&, auto&&...) {});
  }
  void spawn(Task<void> task) {
    asio::co_spawn(*io_, std::move(task), [](const std::exception_ptr&) {});
  }

  // Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own
  // executor with the result. Not a coroutine itself: g++ 12 destroys temporaries that
  // live inside a co_await expression twice, so the work travels in a named initiation.
  template <class F>
  Task<std::invoke_result_t<F>> run_blocking(F fn) {
    using R = std::invoke_result_t<F>;
    return finish_blocking<R>(asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Holder<R>)>(
        BlockingWork<F>{this, std::move(fn)}, asio::use_awaitable));
  }

  // Ends the runtime thread and the pool, then destroys every task that is still
  // suspended. Call it before destroying what the tasks refer to (the App). Blocking calls
  // still running get until `blocking_limit` to return; false when one did not (a keyring
  // prompt nobody answers, a wedged device): the pool is then abandoned, its threads still
  // inside that call, and the process must end with _exit rather than run its exit-time
  // destructors under them. Idempotent.
  bool stop(std::chrono::milliseconds blocking_limit = std::chrono::seconds(3));

  // Waits up to `limit` for the calls that stop() gave up on to return, and joins their
  // threads; true when none is left inside its call. For a process that ends normally
  // after abandoning a pool (the app itself ends with _exit instead).
  static bool join_abandoned(std::chrono::milliseconds limit);

 private:
  template <class R>
  struct Holder {
    std::optional<R> value;
    R then_value() && { return std::move(*value); }
  };

  // The blocking calls in progress, so stop() knows whether the pool is free. Shared with
  // each call, which may outlive an abandoned pool's runtime.
  struct Busy {
    std::mutex mutex;
    std::condition_variable idle;
    unsigned count = 0;
  };
  struct BusyMark {
    std::shared_ptr<Busy> busy;
    explicit BusyMark(std::shared_ptr<Busy> b) : busy(std::move(b)) {
      std::lock_guard lock(busy->mutex);
      ++busy->count;
    }
    ~BusyMark() {
      std::lock_guard lock(busy->mutex);
      if (--busy->count == 0) busy->idle.notify_all();
    }
  };

  template <class F>
  struct BlockingWork {
    Runtime* runtime;
    F fn;

    template <class Handler>
    void operator()(Handler handler) {
      using R = std::invoke_result_t<F>;
      auto executor = asio::get_associated_executor(handler);
      asio::post(*runtime->pool_,
                 [busy = runtime->busy_, executor, fn = std::move(fn), handler = std::move(handler)]() mutable {
                   BusyMark mark(busy);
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
    }
  };

  template <class R>
  static Task<R> finish_blocking(asio::awaitable<Holder<R>> work) {
    Holder<R> holder = co_await std::move(work);
    co_return std::move(holder).then_value();
  }

  // An io_context whose services can be shut down before it is destroyed: stop() uses
  // that to destroy suspended tasks while what they refer to is still alive.
  struct Context : asio::io_context {
    using asio::io_context::shutdown;
  };

  struct Abandoned;
  static std::mutex& abandoned_mutex();
  static std::vector<Abandoned>& abandoned();

  // Both released (never destroyed) when stop() abandons the pool: a call that returns
  // late still posts its completion to this context.
  std::unique_ptr<Context> io_ = std::make_unique<Context>();
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::thread thread_;
  std::shared_ptr<Busy> busy_ = std::make_shared<Busy>();
  bool stopped_ = false;
};

template <>
struct Runtime::Holder<void> {
  void then_value() && {}
};

}  // namespace talvira

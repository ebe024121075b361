#pragma once
// The asynchronous runtime: a worker pool (one thread per core) that runs commands and background
// tasks as C++20 coroutines, and a separate, larger pool for blocking work (HTTP transfers, image
// encoding) that coroutines hand work to and await; that one makes its threads on demand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"

namespace tavelo::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <typename T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // workers = 0 means one per processor core.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t worker_count() const { return worker_count_; }

  // Stops accepting work and joins both pools. Called by the destructor.
  void shutdown();

 private:
  std::size_t worker_count_;
  asio::thread_pool workers_;
  BlockingPool blocking_;
};

// The process's runtime, started on first use and kept for the life of the process.
Runtime& global();

// An exception escaping a detached task is a programming error: it is reported on standard error
// and the process is terminated.
void report_escaped_exception(std::exception_ptr error);

// Starts a detached task on the executor.
template <typename T>
void spawn(Executor executor, Task<T> task) {
  // The result, if any, is dropped; wrapping keeps results free of asio's requirement that
  // they be default-constructible.
  auto discard = [](Task<T> inner) -> Task<void> { co_await std::move(inner); };
  asio::co_spawn(executor, discard(std::move(task)), [](std::exception_ptr error) {
    if (error) report_escaped_exception(error);
  });
}

template <typename T>
void spawn(Task<T> task) {
  spawn(global().executor(), std::move(task));
}

// Starts a coroutine lambda as a detached task. The lambda is moved into the task's frame first:
// a coroutine lambda's captures live in the lambda object, which must outlive the coroutine.
template <typename F>
requires std::is_invocable_v<F&>
void spawn(Executor executor, F coroutine) {
  auto keep = [](F f) -> Task<void> { co_await f(); };
  spawn(std::move(executor), keep(std::move(coroutine)));
}

// Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result. Exceptions thrown by `work` are rethrown in the awaiting coroutine.
template <typename F>
auto run_blocking(BlockingPool& pool, F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Wrapped in an optional so that results need not be default-constructible (and void fits).
  using Value = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
  auto initiation = [&pool](auto handler, F body) {
    // The awaiting coroutine's executor counts the job as outstanding work until it is resumed.
    auto resume_on = asio::prefer(asio::get_associated_executor(handler),
                                  asio::execution::outstanding_work.tracked);
    pool.post([handler = std::move(handler), body = std::move(body),
               resume_on = std::move(resume_on)]() mutable {
      std::exception_ptr error;
      Value value;
      try {
        if constexpr (std::is_void_v<R>) {
          body();
          value.emplace(true);
        } else {
          value.emplace(body());
        }
      } catch (...) {
        error = std::current_exception();
      }
      // What `body` owns goes here, on the pool, before the coroutine goes on.
      { [[maybe_unused]] F done = std::move(body); }
      asio::post(resume_on, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    });
  };
  // Named locals, not temporaries inside the co_await: GCC 12 destroys a closure temporary of a
  // co_await expression twice, which frees whatever `work` owns twice.
  auto pending = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Value)>(
      std::move(initiation), asio::use_awaitable, std::move(work));
  auto result = co_await std::move(pending);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

template <typename F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F&>> {
  return run_blocking(global().blocking(), std::move(work));
}

// Suspends the coroutine for the duration.
Task<void> sleep(std::chrono::steady_clock::duration duration);

// A fixed-period interval: the first tick completes at once, each later one `period` after the
// previous deadline (missed ticks fire immediately, then the schedule goes on from now).
class Interval {
 public:
  Interval(Executor executor, std::chrono::steady_clock::duration period);
  Task<void> tick();

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

}  // namespace tavelo::runtime

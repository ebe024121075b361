#pragma once
// The asynchronous runtime: a worker pool (one thread per core) that runs commands and background
// tasks as C++20 coroutines, and a separate, larger pool for blocking work (HTTP transfers, image
// encoding) that coroutines hand work to and await.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
  Executor blocking_executor() { return blocking_.get_executor(); }
  std::size_t worker_count() const { return worker_count_; }

  // Stops accepting work and joins both pools. Called by the destructor.
  void shutdown();

 private:
  std::size_t worker_count_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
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
auto run_blocking(Executor blocking, F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // The bodies are named locals, not temporaries inside the co_await: GCC 12 destroys a closure
  // temporary of a co_await expression twice, which frees whatever `work` owns twice.
  if constexpr (std::is_void_v<R>) {
    auto body = [work = std::move(work)]() mutable -> Task<void> {
      work();
      co_return;
    };
    auto pending = asio::co_spawn(blocking, std::move(body), asio::use_awaitable);
    co_await std::move(pending);
  } else {
    // Wrapped in an optional so that results need not be default-constructible.
    auto body = [work = std::move(work)]() mutable -> Task<std::optional<R>> {
      co_return std::optional<R>(work());
    };
    auto pending = asio::co_spawn(blocking, std::move(body), asio::use_awaitable);
    auto result = co_await std::move(pending);
    co_return std::move(*result);
  }
}

template <typename F>
auto run_blocking(F work) -> Task<std::invoke_result_t<F&>> {
  return run_blocking(global().blocking_executor(), std::move(work));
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

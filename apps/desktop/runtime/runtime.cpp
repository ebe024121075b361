#include "runtime/runtime.hpp"

#include "diag/console.hpp"

#include <boost/asio/redirect_error.hpp>

#include <pthread.h>

#include <exception>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tavelo::runtime {
namespace {

void name_this_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

std::size_t cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : worker_count_(workers == 0 ? cores() : workers),
      workers_(worker_count_),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  // Named, so that the process's thread list and per-thread times say whose thread is whose. Each
  // naming job waits for all the others, so every worker takes exactly one.
  auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(worker_count_));
  for (std::size_t i = 0; i < worker_count_; ++i) {
    asio::post(workers_, [named] {
      name_this_thread("tavelo-worker");
      named->arrive_and_wait();
    });
  }
  named->wait();
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  workers_.stop();
  blocking_.shutdown();
  workers_.join();
}

Runtime& global() {
  // Never destroyed: tasks may still be running while static objects are torn down at exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void report_escaped_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    diag::errf("[tavelo] internal error: a background task failed: {}", e.what());
  } catch (...) {
    diag::err("[tavelo] internal error: a background task failed");
  }
  std::terminate();
}

Task<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Interval::Interval(Executor executor, std::chrono::steady_clock::duration period)
    : timer_(std::move(executor)), period_(period) {
  if (period_ <= std::chrono::steady_clock::duration::zero()) {
    throw std::invalid_argument("interval period must be positive");
  }
}

Task<void> Interval::tick() {
  auto now = std::chrono::steady_clock::now();
  if (!next_) {
    next_ = now + period_;
    co_return;
  }
  timer_.expires_at(*next_);
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto fired = std::chrono::steady_clock::now();
  *next_ += period_;
  if (*next_ <= fired) next_ = fired + period_;
}

}  // namespace tavelo::runtime

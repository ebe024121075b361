#include "speech/stream_loop.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace tavelo::audio {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct Loop {
  Loop() {
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "audio-stream");
      context.run();
    });
    thread.detach();  // lives as long as the process
  }
  // A concurrency hint of one: work that the thread hands to itself is queued in place, without
  // the locking and the wake-up that a pool needs.
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

}  // namespace

runtime::Executor stream_loop() {
  // Never destroyed: detached tasks may still run while static objects are torn down at exit.
  static Loop* loop = new Loop();
  return loop->context.get_executor();
}

SharedTick& feeder_tick() {
  static SharedTick* tick = new SharedTick(stream_loop(), 20ms);
  return *tick;
}

SharedTick::SharedTick(runtime::Executor executor, std::chrono::steady_clock::duration period)
    : executor_(executor), period_(period), timer_(executor) {}

SharedTick::Subscription::Subscription(SharedTick& tick) : tick_(tick) {
  tick_.subscribers_.push_back(this);
  if (!tick_.running_) {
    tick_.running_ = true;
    runtime::spawn(tick_.executor_, tick_.run());
  }
}

SharedTick::Subscription::~Subscription() {
  auto& list = tick_.subscribers_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (list.empty()) tick_.timer_.cancel();  // nothing is woken for nobody
}

runtime::Task<void> SharedTick::Subscription::next() {
  if (pending_) {
    pending_ = false;
    co_return;
  }
  co_await runtime::suspend_until([this](runtime::Waker& waker) { waker_ = std::move(waker); });
}

void SharedTick::fire() {
  for (Subscription* s : subscribers_) {
    if (s->waker_) {
      // The waker posts the subscriber back to this thread: nothing runs inside this loop.
      runtime::Waker wake = std::move(*s->waker_);
      s->waker_.reset();
      wake();
    } else {
      s->pending_ = true;
    }
  }
}

runtime::Task<void> SharedTick::run() {
  auto next = std::chrono::steady_clock::now() + period_;
  while (!subscribers_.empty()) {
    timer_.expires_at(next);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;  // cancelled when the last subscriber left; one may have come since
    const auto fired = std::chrono::steady_clock::now();
    fire();
    next += period_;
    if (next <= fired) next = fired + period_;
  }
  running_ = false;
}

}  // namespace tavelo::audio

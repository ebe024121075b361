#pragma once
// The one thread that carries live audio from the captures' rings to the speech service. The
// feeders' shared 20 ms tick, the streamers' audio queues and their connections all run there, so
// handing a chunk from a feeder to its sender and on to the socket wakes no other thread: a
// coroutine that this thread resumes is queued on the thread itself, and only the tick's timer,
// the sockets and work handed over from elsewhere wake it.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/suspend.hpp"

namespace tavelo::audio {

// The streaming thread's executor; the thread starts on first use and lives for the process.
runtime::Executor stream_loop();

// A fixed-period tick shared by every subscriber, so that any number of them cost one timer: a
// subscriber's first tick comes at once, each later one on the shared schedule. A tick that
// passes while a subscriber is busy is had at once when it next waits (missed ticks are not
// queued up), and the schedule goes on from then if the timer itself was late. With no subscriber
// the timer stops. Used from its executor's thread only.
class SharedTick {
 public:
  class Subscription {
   public:
    explicit Subscription(SharedTick& tick);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    runtime::Task<void> next();

   private:
    friend class SharedTick;
    SharedTick& tick_;
    bool pending_ = true;  // a tick has come that this subscriber has not had yet
    std::optional<runtime::Waker> waker_;
  };

  SharedTick(runtime::Executor executor, std::chrono::steady_clock::duration period);

  std::size_t subscribers() const { return subscribers_.size(); }

 private:
  runtime::Task<void> run();
  void fire();

  runtime::Executor executor_;
  std::chrono::steady_clock::duration period_;
  boost::asio::steady_timer timer_;
  std::vector<Subscription*> subscribers_;
  bool running_ = false;
};

// The feeders' 20 ms tick, on stream_loop().
SharedTick& feeder_tick();

}  // namespace tavelo::audio

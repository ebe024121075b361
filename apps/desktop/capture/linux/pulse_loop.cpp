#include "capture/linux/pulse_loop.hpp"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace tavelo::audio::pulse {

using Clock = std::chrono::steady_clock;

std::unique_ptr<PacedLoop> PacedLoop::create(std::chrono::milliseconds period) {
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return nullptr;
  std::unique_ptr<PacedLoop> paced(new PacedLoop(loop, period));
  pa_mainloop_set_poll_func(loop, &PacedLoop::poll_paced, paced.get());
  return paced;
}

PacedLoop::~PacedLoop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      pa_mainloop_quit(loop_, 0);  // wakes its poll
    }
    wanted_.notify_one();  // and its pause
    thread_.join();
  }
  pa_mainloop_free(loop_);
}

bool PacedLoop::start() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void PacedLoop::run() {
  pthread_setname_np(pthread_self(), "pulse-loop");
  // The lock is held all the time but in the pause and the poll, so callbacks run with it held.
  std::lock_guard lock(mutex_);
  int result = 0;
  (void)pa_mainloop_run(loop_, &result);
}

void PacedLoop::lock() {
  mutex_.lock();
  nudged_ = true;
  wanted_.notify_one();  // the thread looks again as soon as this caller lets go
}

void PacedLoop::unlock() { mutex_.unlock(); }

void PacedLoop::wait() {
  std::unique_lock lock(mutex_, std::adopt_lock);
  ++waiting_;
  wanted_.notify_one();  // the answer is not kept waiting for the end of a pause
  answered_.wait(lock);
  --waiting_;
  lock.release();
}

void PacedLoop::signal() { answered_.notify_all(); }

// Runs on the loop's thread with the lock held, between the loop's preparing and dispatching.
// A look at the server goes on for as long as something is ready at once (a socket hands over
// one piece of a message per turn of the loop); once nothing is, the thread pauses until a
// period has passed since the look began.
int PacedLoop::poll_paced(struct pollfd* fds, unsigned long count, int timeout, void* data) {
  auto& self = *static_cast<PacedLoop*>(data);
  std::unique_lock lock(self.mutex_, std::adopt_lock);
  lock.unlock();
  int ready = ::poll(fds, static_cast<nfds_t>(count), 0);
  lock.lock();
  // Something ready now, an error, or work due now (a request to send, a timer): no pause.
  if (ready != 0 || timeout == 0) {
    lock.release();
    return ready;
  }
  const auto now = Clock::now();
  const auto deadline =
      timeout < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(timeout);
  const auto resume = self.looked_ + self.period_;
  if (now < resume) {
    self.wanted_.wait_until(lock, std::min(resume, deadline), [&self] {
      return self.nudged_ || self.waiting_ > 0 || self.stopping_;
    });
  }
  self.nudged_ = false;
  int left = timeout;
  if (timeout > 0) {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    left = static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 0));
  }
  lock.unlock();
  ready = ::poll(fds, static_cast<nfds_t>(count), left);
  lock.lock();
  self.looked_ = Clock::now();
  lock.release();
  return ready;
}

}  // namespace tavelo::audio::pulse

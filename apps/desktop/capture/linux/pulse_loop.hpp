#pragma once
// A pulse API main loop on a thread of its own that wakes at most once a period.
//
// It is used as pa_threaded_mainloop is: every use of the objects attached to it happens with its
// lock held (its callbacks run on its thread with the lock held), wait() and signal() pair a
// caller with a callback. The difference is when the thread looks at the server. The server
// sends a recording as its sinks render, often in pieces of a few milliseconds, and a threaded
// main loop wakes for each; this one, once it has taken all that is there, lets a period go by
// before it looks again and then takes everything that gathered meanwhile in one go. Nothing is
// lost: the pieces wait in the connection (its shared memory, or its socket). A caller that takes
// the lock or waits for an answer is never held back by the pause.

#include <pulse/mainloop.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tavelo::audio::pulse {

class PacedLoop {
 public:
  // Null when the pulse API cannot make a main loop.
  static std::unique_ptr<PacedLoop> create(std::chrono::milliseconds period);

  // Stops the thread (joining it) and frees the loop: release every object attached to it first.
  ~PacedLoop();
  PacedLoop(const PacedLoop&) = delete;
  PacedLoop& operator=(const PacedLoop&) = delete;

  pa_mainloop_api* api() const { return pa_mainloop_get_api(loop_); }

  // Starts the thread; false when it cannot be made.
  bool start();

  void lock();
  void unlock();
  // With the lock held: releases it until signal() (or a spurious wake-up), then takes it back.
  void wait();
  // Wakes every wait(); called with the lock held, usually from a callback.
  void signal();

 private:
  PacedLoop(pa_mainloop* loop, std::chrono::milliseconds period) : loop_(loop), period_(period) {}
  static int poll_paced(struct pollfd* fds, unsigned long count, int timeout, void* self);
  void run();

  pa_mainloop* loop_;
  const std::chrono::milliseconds period_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable answered_;  // signal() for wait()
  std::condition_variable wanted_;    // cuts the thread's pause short
  // Below: guarded by mutex_.
  std::chrono::steady_clock::time_point looked_{};  // when the thread last looked
  unsigned waiting_ = 0;                            // callers in wait()
  bool nudged_ = false;  // a caller took the lock since the thread last looked
  bool stopping_ = false;
};

// Holds a loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(PacedLoop* loop) : loop_(loop) { loop_->lock(); }
  ~LoopLock() { loop_->unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  PacedLoop* loop_;
};

}  // namespace tavelo::audio::pulse

#pragma once
// A read-write lock for coroutines: any number of readers or one writer. Waiting suspends the
// coroutine and never blocks a worker thread; a guard may be released on any thread. Waiters are
// served in arrival order, and a reader that arrives while anyone waits queues behind them, so a
// waiting writer is not starved by a stream of readers.

#include "runtime/suspend.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tavelo::runtime {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (auto* lock = std::exchange(lock_, nullptr)) lock->release_read();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (auto* lock = std::exchange(lock_, nullptr)) lock->release_write();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    if (auto guard = try_read()) co_return std::move(*guard);
    co_await suspend_until([this](Waker& waker) { enqueue(false, waker); });
    co_return ReadGuard(this);
  }

  boost::asio::awaitable<WriteGuard> write() {
    if (auto guard = try_write()) co_return std::move(*guard);
    co_await suspend_until([this](Waker& waker) { enqueue(true, waker); });
    co_return WriteGuard(this);
  }

  std::optional<ReadGuard> try_read() {
    std::lock_guard lock(mutex_);
    if (writer_ || !waiters_.empty()) return std::nullopt;
    ++readers_;
    return ReadGuard(this);
  }

  std::optional<WriteGuard> try_write() {
    std::lock_guard lock(mutex_);
    if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
    writer_ = true;
    return WriteGuard(this);
  }

 private:
  struct Waiter {
    bool writer;
    Waker waker;
  };

  // Called by the arm function with the mutex not yet held.
  void enqueue(bool writer, Waker& waker) {
    std::vector<Waker> ready;
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(Waiter{writer, std::move(waker)});
      // The lock may have been released between the failed try and now.
      grant_waiters(ready);
    }
    for (auto& w : ready) w();
  }

  void release_read() {
    std::vector<Waker> ready;
    {
      std::lock_guard lock(mutex_);
      --readers_;
      grant_waiters(ready);
    }
    for (auto& w : ready) w();
  }

  void release_write() {
    std::vector<Waker> ready;
    {
      std::lock_guard lock(mutex_);
      writer_ = false;
      grant_waiters(ready);
    }
    for (auto& w : ready) w();
  }

  // Hands the lock to waiters at the front of the queue: one writer, or a run of readers. The
  // lock is taken on their behalf before they are woken, so no wake-up can be lost or stolen.
  void grant_waiters(std::vector<Waker>& ready) {
    while (!waiters_.empty()) {
      Waiter& front = waiters_.front();
      if (front.writer) {
        if (writer_ || readers_ > 0) break;
        writer_ = true;
        ready.push_back(std::move(front.waker));
        waiters_.pop_front();
        break;
      }
      if (writer_) break;
      ++readers_;
      ready.push_back(std::move(front.waker));
      waiters_.pop_front();
    }
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// A value behind an AsyncRwLock; the guards give access with -> and *.
template <typename T>
class RwLocked {
 public:
  class ReadRef {
   public:
    const T* operator->() const { return value_; }
    const T& operator*() const { return *value_; }
    void release() { guard_.release(); }

   private:
    friend class RwLocked;
    ReadRef(AsyncRwLock::ReadGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };

  class WriteRef {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    void release() { guard_.release(); }

   private:
    friend class RwLocked;
    WriteRef(AsyncRwLock::WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<ReadRef> read() { co_return ReadRef(co_await lock_.read(), &value_); }
  boost::asio::awaitable<WriteRef> write() { co_return WriteRef(co_await lock_.write(), &value_); }

  std::optional<ReadRef> try_read() {
    if (auto guard = lock_.try_read()) return ReadRef(std::move(*guard), &value_);
    return std::nullopt;
  }
  std::optional<WriteRef> try_write() {
    if (auto guard = lock_.try_write()) return WriteRef(std::move(*guard), &value_);
    return std::nullopt;
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace tavelo::runtime

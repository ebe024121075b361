#pragma once
// Bounded channels between coroutines. A sender waits while the channel is full; the receiver
// sees the end (an empty optional) once every sender is gone or the channel was closed and the
// buffered values are drained; closing from the receiving side makes later sends fail.

#include "runtime/suspend.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavelo::runtime {
namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;
  std::optional<Waker> receiver;
  std::deque<Waker> blocked_senders;

  // Wakes whoever waits to receive; called with the mutex held, returns what to wake.
  std::optional<Waker> take_receiver() { return std::exchange(receiver, std::nullopt); }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues a value, waiting while the channel is full. Returns false, and drops the value, when
  // the channel is closed.
  boost::asio::awaitable<bool> send(T value) {
    auto& s = *state_;
    for (;;) {
      bool pushed = false;
      std::optional<Waker> wake;
      {
        std::lock_guard lock(s.mutex);
        if (s.closed) co_return false;
        if (s.items.size() < s.capacity) {
          s.items.push_back(std::move(value));
          pushed = true;
          wake = s.take_receiver();
        }
      }
      if (pushed) {
        if (wake) (*wake)();
        co_return true;
      }
      // Full: wait until the receiver takes something or the channel closes.
      co_await suspend_until([&s](Waker& waker) {
        std::unique_lock lock(s.mutex);
        if (s.closed || s.items.size() < s.capacity) {
          lock.unlock();
          waker();
          return;
        }
        s.blocked_senders.push_back(std::move(waker));
      });
    }
  }

  // Queues a value without waiting; false when full or closed (the value is dropped).
  bool try_send(T value) {
    auto& s = *state_;
    std::optional<Waker> wake;
    {
      std::lock_guard lock(s.mutex);
      if (s.closed || s.items.size() >= s.capacity) return false;
      s.items.push_back(std::move(value));
      wake = s.take_receiver();
    }
    if (wake) (*wake)();
    return true;
  }

  // Closes the channel for every sender; the receiver drains what is buffered, then sees the end.
  void close() { close_channel(*state_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <typename U>
  friend class Receiver;

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void detach() {
    if (!state_) return;
    std::optional<Waker> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->take_receiver();
    }
    if (wake) (*wake)();
  }

  static void close_channel(detail::ChannelState<T>& s) {
    std::vector<Waker> wake;
    {
      std::lock_guard lock(s.mutex);
      s.closed = true;
      if (auto r = s.take_receiver()) wake.push_back(std::move(*r));
      for (auto& w : s.blocked_senders) wake.push_back(std::move(w));
      s.blocked_senders.clear();
    }
    for (auto& w : wake) w();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  // The channel this receiver leaves is closed, as when it is destroyed.
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (state_) Sender<T>::close_channel(*state_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) Sender<T>::close_channel(*state_);
  }

  // The next value, or none once the channel has ended and nothing is buffered.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto& s = *state_;
    for (;;) {
      std::optional<T> value;
      std::optional<Waker> wake_sender;
      {
        std::lock_guard lock(s.mutex);
        if (!s.items.empty()) {
          value.emplace(std::move(s.items.front()));
          s.items.pop_front();
          if (!s.blocked_senders.empty()) {
            wake_sender.emplace(std::move(s.blocked_senders.front()));
            s.blocked_senders.pop_front();
          }
        } else if (s.closed || s.senders == 0) {
          co_return std::nullopt;
        }
      }
      if (value) {
        if (wake_sender) (*wake_sender)();
        co_return value;
      }
      co_await suspend_until([&s](Waker& waker) {
        std::unique_lock lock(s.mutex);
        if (!s.items.empty() || s.closed || s.senders == 0) {
          lock.unlock();
          waker();
          return;
        }
        s.receiver.emplace(std::move(waker));
      });
    }
  }

  // Takes a buffered value without waiting.
  std::optional<T> try_recv() {
    auto& s = *state_;
    std::optional<T> value;
    std::optional<Waker> wake_sender;
    {
      std::lock_guard lock(s.mutex);
      if (s.items.empty()) return std::nullopt;
      value.emplace(std::move(s.items.front()));
      s.items.pop_front();
      if (!s.blocked_senders.empty()) {
        wake_sender.emplace(std::move(s.blocked_senders.front()));
        s.blocked_senders.pop_front();
      }
    }
    if (wake_sender) (*wake_sender)();
    return value;
  }

  // Refuses further sends; values already buffered can still be received.
  void close() { Sender<T>::close_channel(*state_); }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavelo::runtime

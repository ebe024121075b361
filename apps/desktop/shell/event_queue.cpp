#include "shell/event_queue.hpp"

#include <utility>

namespace tavelo::shell {

EventQueue::EventQueue(Post post, Deliver deliver, std::size_t limit)
    : post_(std::move(post)), deliver_(std::move(deliver)), limit_(limit) {}

void EventQueue::push(Event event) {
  bool post_drain = false;
  {
    std::lock_guard lock(mutex_);
    const std::size_t before = waiting_.empty() ? 0 : waiting_.back().message().size();
    if (!waiting_.empty() && waiting_.back().joins(event)) {
      waiting_.back().join(event);
      waiting_bytes_ += waiting_.back().message().size() - before;
    } else {
      waiting_bytes_ += event.message().size();
      waiting_.push_back(std::move(event));
    }
    if (!drain_posted_) {
      drain_posted_ = true;
      post_drain = true;
    }
  }
  if (post_drain) post_([this] { drain(); });
}

bool EventQueue::has_room() const {
  std::lock_guard lock(mutex_);
  return waiting_bytes_ + delivering_bytes_ < limit_;
}

void EventQueue::when_room(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_bytes_ + delivering_bytes_ >= limit_) {
      room_waiters_.push_back(std::move(ready));
      return;
    }
  }
  ready();
}

std::size_t EventQueue::waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return waiting_bytes_ + delivering_bytes_;
}

void EventQueue::drain() {
  std::deque<Event> batch;
  {
    std::lock_guard lock(mutex_);
    drain_posted_ = false;
    batch.swap(waiting_);
    delivering_bytes_ = waiting_bytes_;
    waiting_bytes_ = 0;
  }
  for (const auto& event : batch) deliver_(event);
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    delivering_bytes_ = 0;
    // What came in meanwhile has its own drain posted; the readers go on once it leaves room.
    if (waiting_bytes_ < limit_) ready.swap(room_waiters_);
  }
  for (auto& wake : ready) wake();
}

}  // namespace tavelo::shell

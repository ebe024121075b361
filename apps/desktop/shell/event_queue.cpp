/*
 * Bounded event queue. push adds or joins an event under the mutex and posts at most one drain to
 * the main thread at a time. drain calls hand_over, which moves events from waiting to in flight
 * until in_flight_limit_ is reached and gives each to deliver_ outside the lock. Each delivery's
 * done callback runs finished at most once: it frees the count and bytes, hands over again, and
 * wakes the room waiters once the total text falls below limit_.
 */
#include "shell/event_queue.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace tavelo::shell {

EventQueue::EventQueue(Post post, Deliver deliver, std::size_t limit, std::size_t in_flight_limit)
    : post_(std::move(post)),
      deliver_(std::move(deliver)),
      limit_(limit),
      in_flight_limit_(std::max<std::size_t>(in_flight_limit, 1)) {}

void EventQueue::push(Event event) {
  bool post_drain = false;
  {
    std::lock_guard lock(mutex_);
    // The size before joining lets the count grow by only what the join adds: 100 bytes becoming
    // 130 adds 30.
    const std::size_t before = waiting_.empty() ? 0 : waiting_.back().message().size();
    if (!waiting_.empty() && waiting_.back().joins(event)) {
      waiting_.back().join(event);
      waiting_bytes_ += waiting_.back().message().size() - before;
    } else {
      waiting_bytes_ += event.message().size();
      waiting_.push_back(std::move(event));
    }
    // While the page has all it may take, the next finished event drains instead.
    if (!drain_posted_ && in_flight_ < in_flight_limit_) {
      drain_posted_ = true;
      post_drain = true;
    }
  }
  // post_ is called outside the lock, and drain runs later on the main thread.
  if (post_drain) post_([this] { drain(); });
}

bool EventQueue::has_room() const {
  std::lock_guard lock(mutex_);
  return waiting_bytes_ + in_flight_bytes_ < limit_;
}

void EventQueue::when_room(std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_bytes_ + in_flight_bytes_ >= limit_) {
      room_waiters_.push_back(std::move(ready));
      return;
    }
  }
  // ready runs outside the lock, so it may call back into the queue without blocking on the mutex.
  ready();
}

std::size_t EventQueue::waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return waiting_bytes_ + in_flight_bytes_;
}

std::size_t EventQueue::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void EventQueue::drain() {
  {
    std::lock_guard lock(mutex_);
    // Cleared first, so that a push from now on may post a fresh drain.
    drain_posted_ = false;
  }
  hand_over();
}

void EventQueue::hand_over() {
  {
    std::lock_guard lock(mutex_);
    if (handing_over_) return;  // a `done` called inside deliver_: the loop below goes on
    handing_over_ = true;
  }
  for (;;) {
    std::optional<Event> event;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty() || in_flight_ >= in_flight_limit_) {
        handing_over_ = false;
        return;
      }
      event.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
      waiting_bytes_ -= event->message().size();
      in_flight_bytes_ += event->message().size();
      ++in_flight_;
    }
    // The flag is shared by every copy of the callback, so a second done is ignored. The captured
    // size lets finished subtract exactly what was added.
    auto once = std::make_shared<bool>(false);
    deliver_(*event, [this, bytes = event->message().size(), once] {
      if (std::exchange(*once, true)) return;
      finished(bytes);
    });
  }
}

void EventQueue::finished(std::size_t bytes) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    in_flight_bytes_ -= bytes;
    // Waiters are taken only once the total is under the bound. They run after hand_over and
    // outside the lock.
    if (waiting_bytes_ + in_flight_bytes_ < limit_) ready.swap(room_waiters_);
  }
  hand_over();
  for (auto& wake : ready) wake();
}

}  // namespace tavelo::shell

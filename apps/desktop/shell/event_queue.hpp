#pragma once
// The road of events from the tasks to the main thread, bounded: the text of the events waiting
// for the main thread is counted, and a reader of outside input (a streamed answer, a speech
// service's results) waits for room before it reads on, so a service that sends faster than the
// page takes its events is held back where its bytes come in instead of piling up here. Pieces
// of a joinable event (the answer's text) that are still waiting are joined into one event, so
// the page gets the same text in fewer pieces.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "shell/host.hpp"

namespace tavelo::shell {

// The most event text that waits for the main thread before readers are held back.
inline constexpr std::size_t kWaitingEventTextLimit = std::size_t{1} << 20;

class EventQueue {
 public:
  // Queues work on the main thread.
  using Post = std::function<void(std::function<void()>)>;
  // Hands one event to the page; runs on the main thread.
  using Deliver = std::function<void(const Event&)>;

  EventQueue(Post post, Deliver deliver, std::size_t limit = kWaitingEventTextLimit);

  // Queues the event, joined to the last waiting one when both are pieces of one joinable text.
  // Never waits: the bound holds back readers (below), not senders. Any thread.
  void push(Event event);

  // Whether the waiting text is under the bound. Any thread.
  bool has_room() const;
  // Calls `ready` once the waiting text is under the bound: at once on this thread when it is,
  // otherwise on the main thread once the page has taken what waits. Any thread.
  void when_room(std::function<void()> ready);

  // The bytes of event text waiting now.
  std::size_t waiting_bytes() const;

 private:
  void drain();  // main thread

  Post post_;
  Deliver deliver_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::deque<Event> waiting_;
  std::size_t waiting_bytes_ = 0;
  // Taken by the main thread and being handed to the page: still counted, no longer joined to.
  std::size_t delivering_bytes_ = 0;
  bool drain_posted_ = false;
  std::vector<std::function<void()>> room_waiters_;
};

}  // namespace tavelo::shell

#pragma once
// The road of events from the tasks to the main thread, bounded: the text of the events waiting
// for the main thread is counted, and a reader of outside input (a streamed answer, a speech
// service's results) waits for room before it reads on, so a service that sends faster than the
// page takes its events is held back where its bytes come in instead of piling up here. Pieces
// of a joinable event (the answer's text) that are still waiting are joined into one event, so
// the page gets the same text in fewer pieces.
//
// The page is handed only a few events at a time: the next one waits here until the page has
// finished one of those. Calls into the web process queue there in order with the replies to
// the page's commands, so without this bound a flood of events piled up thousands of calls in
// front of every reply; with it a reply waits behind at most the bound, and what waits here
// meanwhile is joined into larger pieces.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "shell/host.hpp"

namespace tavelo::shell {

// The most event text that waits for the main thread before readers are held back (the text of
// the events the page has not finished yet included).
inline constexpr std::size_t kWaitingEventTextLimit = std::size_t{1} << 20;
// The most events handed to the page that it has not finished yet.
inline constexpr std::size_t kEventsInFlightLimit = 4;

class EventQueue {
 public:
  // Queues work on the main thread.
  using Post = std::function<void(std::function<void()>)>;
  // Says that the page has finished with a delivered event, or can no longer take it. Main thread.
  using Done = std::function<void()>;
  // Hands one event to the page and calls `done` when the page has finished with it (at once
  // when there is nothing to hand it to); runs on the main thread. A second call of `done` is
  // ignored.
  using Deliver = std::function<void(const Event&, Done done)>;

  EventQueue(Post post, Deliver deliver, std::size_t limit = kWaitingEventTextLimit,
             std::size_t in_flight_limit = kEventsInFlightLimit);

  // Queues the event, joined to the last waiting one when both are pieces of one joinable text.
  // Never waits: the bound holds back readers (below), not senders. Any thread.
  void push(Event event);

  // Whether the waiting text is under the bound. Any thread.
  bool has_room() const;
  // Calls `ready` once the waiting text is under the bound: at once on this thread when it is,
  // otherwise on the main thread once the page has finished enough of what waits. Any thread.
  void when_room(std::function<void()> ready);

  // The bytes of event text waiting now, those the page has not finished included.
  std::size_t waiting_bytes() const;
  // The events handed to the page that it has not finished yet.
  std::size_t in_flight() const;

 private:
  // Main thread: the posted drain; handing the page what it may take now; one event finished.
  void drain();
  void hand_over();
  void finished(std::size_t bytes);

  Post post_;
  Deliver deliver_;
  const std::size_t limit_;
  const std::size_t in_flight_limit_;
  mutable std::mutex mutex_;
  std::deque<Event> waiting_;
  std::size_t waiting_bytes_ = 0;
  // Handed to the page and not finished yet: still counted, no longer joined to.
  std::size_t in_flight_ = 0;
  std::size_t in_flight_bytes_ = 0;
  bool drain_posted_ = false;
  bool handing_over_ = false;  // so that a `done` called inside deliver_ does not recurse
  std::vector<std::function<void()>> room_waiters_;
};

}  // namespace tavelo::shell

#pragma once
// The bookkeeping of events in flight: the page calls made for each event, and when it is over.

#include <cstdint>
#include <memory>

#include "shell/event_queue.hpp"
#include "shell/gtk/app_impl.hpp"

namespace tavelo::shell {

// One event's share of the bound on events in flight, held by the page calls made for it: the
// last one to let go says the event is over.
struct EventDone {
  explicit EventDone(EventQueue::Done on_over) : done(std::move(on_over)) {}
  EventDone(const EventDone&) = delete;
  EventDone& operator=(const EventDone&) = delete;
  ~EventDone() {
    if (done) done();
  }
  EventQueue::Done done;
};

struct App::Impl::PageCall {
  const GtkAppWindow* window;
  std::uint64_t generation;
  std::shared_ptr<EventDone> event;  // dropped when the call is over
};

}  // namespace tavelo::shell

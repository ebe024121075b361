/*
 * Every FakeWindow operation goes through enter(), which writes "<op> <label>" to the host's
 * shared log, adds the op to the window's own list, counts calls made off the host's main thread
 * and returns any injected failure text. FakeHost runs posted work either on its own io_context
 * thread or holds it in a deque that run_posted() drains on the caller's thread. Emits are
 * recorded and logged directly, or, once queue_events() has been called, pass through a shell
 * EventQueue whose delivery only tallies them by name. invoke() dispatches a command through
 * run_on_main() and waits, with a time-out, on a promise the answer callback fills.
 */
#include "fakes/fake_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <future>

namespace tavelo::testing {

// The host's mutex is taken and released inside record() before this window's mutex is taken, so
// the two are never held together. A listed failure is returned only after recording, so failed
// calls still show in operations() and the log.
std::optional<std::string> FakeWindow::enter(const std::string& op) {
  host_.record(op + " " + label_);
  std::lock_guard lock(mutex_);
  operations_.push_back(op);
  if (!host_.on_main_thread()) ++off_main_;
  auto it = failures.find(op);
  if (it != failures.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> FakeWindow::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

int FakeWindow::calls_off_main() const {
  std::lock_guard lock(mutex_);
  return off_main_;
}

// Each operation returns the injected error before touching state, so a failed show() leaves
// `visible` as it was.
shell::Result<bool> FakeWindow::is_visible() {
  if (auto e = enter("is_visible")) return std::unexpected(*e);
  return visible;
}
shell::Result<void> FakeWindow::show() {
  if (auto e = enter("show")) return std::unexpected(*e);
  visible = true;
  return {};
}
// Hiding also drops focus, so a later is_visible() or `focused` check sees both cleared.
shell::Result<void> FakeWindow::hide() {
  if (auto e = enter("hide")) return std::unexpected(*e);
  visible = false;
  focused = false;
  return {};
}
shell::Result<void> FakeWindow::set_focus() {
  if (auto e = enter("set_focus")) return std::unexpected(*e);
  focused = true;
  return {};
}
shell::Result<shell::PhysicalPosition> FakeWindow::outer_position() {
  if (auto e = enter("outer_position")) return std::unexpected(*e);
  return position;
}
shell::Result<shell::PhysicalSize> FakeWindow::outer_size() {
  if (auto e = enter("outer_size")) return std::unexpected(*e);
  return size;
}
shell::Result<std::optional<shell::Monitor>> FakeWindow::current_monitor() {
  if (auto e = enter("current_monitor")) return std::unexpected(*e);
  return monitor;
}
shell::Result<void> FakeWindow::set_position(shell::PhysicalPosition p) {
  if (auto e = enter("set_position")) return std::unexpected(*e);
  position = p;
  return {};
}

// The work guard keeps main_.run() from returning while no work is queued. With a held loop no
// thread starts and the constructing thread becomes the main thread.
FakeHost::FakeHost(MainLoop loop) : loop_(loop), work_(main_.get_executor()) {
  if (loop_ == MainLoop::Held) {
    main_thread_id_ = std::this_thread::get_id();
    return;
  }
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  // The constructor blocks on id.get() until the new thread has stored its id, so main_thread_id_
  // is set before any work is posted, and `started` is still alive when the thread uses it.
  main_thread_ = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    main_.run();
  });
  main_thread_id_ = id.get();
}

// stop() makes run() return without running handlers still queued, so work posted just before
// destruction may never run.
FakeHost::~FakeHost() {
  work_.reset();
  main_.stop();
  if (main_thread_.joinable()) main_thread_.join();
}

void FakeHost::post_to_main(std::function<void()> work) {
  if (loop_ == MainLoop::Held) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    return;
  }
  boost::asio::post(main_, std::move(work));
}

// Each item is taken out under the lock but run without it, so work may post more work, which this
// same call then runs. The loop ends only when the deque is empty.
void FakeHost::run_posted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
  }
}

std::size_t FakeHost::posted_count() const {
  std::lock_guard lock(mutex_);
  return posted_.size();
}

void FakeHost::record(std::string entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
}

std::vector<std::string> FakeHost::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// "emit " is five characters, so substr(5) leaves "<event> <payload>".
std::vector<std::string> FakeHost::emit_calls() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : log_)
    if (entry.starts_with("emit ")) out.push_back(entry.substr(5));
  return out;
}

void FakeHost::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Replaces any earlier queue. The delivery callback sleeps for `cost` without holding the lock,
// tallies under it and calls done() only after releasing it.
void FakeHost::queue_events(std::size_t limit, std::chrono::microseconds cost) {
  queue_ = std::make_unique<shell::EventQueue>(
      [this](std::function<void()> work) { post_to_main(std::move(work)); },
      [this, cost](const shell::Event& event, const shell::EventQueue::Done& done) {
        if (cost.count() > 0) std::this_thread::sleep_for(cost);
        {
          std::lock_guard lock(mutex_);
          auto& tally = tallies_[event.name()];
          ++tally.events;
          tally.payload_bytes += event.payload().size();
          changed_.notify_all();
        }
        done();
      },
      limit);
}

FakeHost::Tally FakeHost::delivered(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = tallies_.find(name);
  return it == tallies_.end() ? Tally{} : it->second;
}

std::size_t FakeHost::peak_waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return peak_waiting_;
}

// Without a queue there is no limit: room always exists, and ready runs at once on the caller's
// thread.
bool FakeHost::has_room_for_events() const { return !queue_ || queue_->has_room(); }

void FakeHost::when_room_for_events(std::function<void()> ready) {
  if (!queue_) {
    ready();
    return;
  }
  queue_->when_room(std::move(ready));
}

// A queued event is neither logged nor recorded, and fail_emits() has no effect on it.
// waiting_bytes() is read right after the push, so the peak includes this event: 300 bytes waiting
// plus a 200-byte push not yet delivered gives 500.
shell::Result<void> FakeHost::emit(shell::Event event) {
  if (queue_) {
    queue_->push(std::move(event));
    const std::size_t waiting = queue_->waiting_bytes();
    std::lock_guard lock(mutex_);
    peak_waiting_ = std::max(peak_waiting_, waiting);
    return {};
  }
  // The log entry is written before the failure check, so a failed emit appears in log() and
  // emit_calls() but not in events().
  std::lock_guard lock(mutex_);
  log_.push_back(fmt::format("emit {} {}", event.name(), event.payload()));
  if (emit_error_) return std::unexpected(*emit_error_);
  events_.push_back({event.name(), std::string(event.payload())});
  changed_.notify_all();
  return {};
}

std::shared_ptr<shell::Window> FakeHost::find_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<FakeWindow> FakeHost::add_window(const std::string& label) {
  auto window = std::make_shared<FakeWindow>(*this, label);
  std::lock_guard lock(mutex_);
  windows_[label] = window;
  return window;
}

void FakeHost::remove_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

std::vector<RecordedEvent> FakeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// wait_for() also returns on time-out, so the result may hold fewer than `count` events, and the
// caller must check its size.
std::vector<RecordedEvent> FakeHost::wait_for_events(std::size_t count,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  return events_;
}

void FakeHost::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_error_ = std::move(error);
}

// With a held loop, the work is queued behind whatever is already posted, and all of it runs now
// on the calling thread. Otherwise the caller blocks until the work has run, which keeps `done`
// and `work`, captured by reference, alive; it must not be called from the host's own thread,
// which would then wait on itself.
void FakeHost::run_on_main(std::function<void()> work) {
  if (loop_ == MainLoop::Held) {
    post_to_main(std::move(work));
    run_posted();
    return;
  }
  std::promise<void> done;
  post_to_main([&] {
    work();
    done.set_value();
  });
  done.get_future().get();
}

shell::Answer FakeHost::invoke(app::Dispatcher& dispatcher, const std::string& name,
                               const std::string& args_json, std::chrono::milliseconds timeout,
                               const std::string& window) {
  // The promise is shared so the answer callback may outlive this call. An answer that arrives
  // after the time-out goes to a promise no one reads.
  auto answer = std::make_shared<std::promise<shell::Answer>>();
  auto future = answer->get_future();
  run_on_main([&] {
    shell::Call call{name, args_json, find_window(window),
                     [answer](shell::Answer a) { answer->set_value(std::move(a)); }};
    // A false return means no handler took the call, so the answer is set here with the shell's
    // "not found" text.
    if (!dispatcher.dispatch_command(std::move(call))) {
      answer->set_value(std::unexpected(fmt::format("Command {} not found", name)));
    }
  });
  // The time-out starts counting only after dispatch on the main thread has returned.
  if (future.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected(fmt::format("test: no answer to {} within the time-out", name));
  }
  return future.get();
}

}  // namespace tavelo::testing

#pragma once
// A recording double of the shell for tests: a main thread of its own (or a main loop the test
// turns itself), events recorded in order, windows that record their operations, one ordered log
// of both, and a way to invoke a command the way the page does.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.hpp"
#include "shell/event_queue.hpp"
#include "shell/host.hpp"

namespace tavelo::testing {

struct RecordedEvent {
  std::string event;
  std::string payload;  // JSON text
  bool operator==(const RecordedEvent&) const = default;
};

// Events print as their name and payload in test messages.
inline void PrintTo(const RecordedEvent& e, std::ostream* os) {
  *os << e.event << " " << e.payload;
}

class FakeHost;

class FakeWindow : public shell::Window {
 public:
  FakeWindow(FakeHost& host, std::string label) : host_(host), label_(std::move(label)) {}

  // State, readable and settable by tests.
  bool visible = true;
  bool focused = true;
  shell::PhysicalPosition position{100, 100};
  shell::PhysicalSize size{900, 520};
  std::optional<shell::Monitor> monitor = shell::Monitor{{0, 0}, {1920, 1080}};

  // Failure injection: an operation named here fails with the given text.
  std::map<std::string, std::string> failures;

  // The operations called, in order ("is_visible", "show", "set_position", ...).
  std::vector<std::string> operations() const;
  // How many operations were called off the host's main thread (must stay 0).
  int calls_off_main() const;

  std::string label() const override { return label_; }
  shell::Result<bool> is_visible() override;
  shell::Result<void> show() override;
  shell::Result<void> hide() override;
  shell::Result<void> set_focus() override;
  shell::Result<shell::PhysicalPosition> outer_position() override;
  shell::Result<shell::PhysicalSize> outer_size() override;
  shell::Result<std::optional<shell::Monitor>> current_monitor() override;
  shell::Result<void> set_position(shell::PhysicalPosition position) override;

 private:
  std::optional<std::string> enter(const std::string& op);

  FakeHost& host_;
  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  int off_main_ = 0;
};

class FakeHost : public shell::Host {
 public:
  // Where work posted to the main thread runs: on the host's own thread at once, or held until
  // the test runs it (run_posted), on the test's thread, which then counts as the main thread.
  enum class MainLoop { Thread, Held };

  explicit FakeHost(MainLoop loop = MainLoop::Thread);
  ~FakeHost() override;

  void post_to_main(std::function<void()> work) override;
  shell::Result<void> emit(shell::Event event) override;
  bool has_room_for_events() const override;
  void when_room_for_events(std::function<void()> ready) override;
  std::shared_ptr<shell::Window> find_window(std::string_view label) override;

  // Adds a window (with its page) under its label.
  std::shared_ptr<FakeWindow> add_window(const std::string& label = "main");
  void remove_window(const std::string& label);

  // Events sent so far, in order; waits up to `timeout` for at least `count` of them.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> wait_for_events(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // From here on (main thread of its own only) emits take the road of the real shell: the
  // shell's bounded queue of `limit` bytes to the main thread, where each event is only tallied
  // (not recorded, so a flood of them costs the test nothing) after `cost` of the main thread,
  // as handing an event to a real page takes time.
  void queue_events(std::size_t limit, std::chrono::microseconds cost);
  struct Tally {
    std::size_t events = 0;
    std::size_t payload_bytes = 0;
  };
  // What the main thread has delivered of the queued events of that name.
  Tally delivered(const std::string& name) const;
  // The most event text that waited for the main thread at once so far.
  std::size_t peak_waiting_bytes() const;

  // When set, emit fails with this text (no event is sent; the log still shows the call).
  void fail_emits(std::optional<std::string> error);

  // Every window operation ("show main", "set_focus main", ...) and every emit, failed ones too
  // ("emit <event> <payload>"), in the order they were called.
  std::vector<std::string> log() const;
  // The emits of the log, failed ones too, as "<event> <payload>".
  std::vector<std::string> emit_calls() const;
  void clear_log();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_id_; }
  // Runs work on the main thread and waits for it (with a held loop: runs everything posted).
  void run_on_main(std::function<void()> work);

  // With a held loop: runs the posted work as the main loop would, including work it posts in
  // turn; and how much is waiting.
  void run_posted();
  std::size_t posted_count() const;

  // Invokes a command as the page does: dispatch on the main thread; an unhandled name is
  // rejected with the shell's text. Waits for the answer (bounded; a missing answer fails).
  shell::Answer invoke(app::Dispatcher& dispatcher, const std::string& name,
                       const std::string& args_json = "{}",
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       const std::string& window = "main");

 private:
  friend class FakeWindow;
  void record(std::string entry);

  const MainLoop loop_;
  boost::asio::io_context main_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread main_thread_;
  std::thread::id main_thread_id_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> log_;
  std::deque<std::function<void()>> posted_;
  std::optional<std::string> emit_error_;
  std::unique_ptr<shell::EventQueue> queue_;
  std::map<std::string, Tally, std::less<>> tallies_;
  std::size_t peak_waiting_ = 0;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
};

}  // namespace tavelo::testing

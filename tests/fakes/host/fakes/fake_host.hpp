#pragma once
// A recording double of the shell for tests: a main thread of its own, events recorded in order,
// windows that record their operations, and a way to invoke a command the way the page does.

#include "app/dispatch.hpp"
#include "shell/host.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavelo::testing {

struct RecordedEvent {
  std::string event;
  std::string payload;  // JSON text
  bool operator==(const RecordedEvent&) const = default;
};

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
  FakeHost();
  ~FakeHost() override;

  void post_to_main(std::function<void()> work) override;
  shell::Result<void> emit(shell::Event event) override;
  std::shared_ptr<shell::Window> find_window(std::string_view label) override;

  // Adds a window (with its page) under its label.
  std::shared_ptr<FakeWindow> add_window(const std::string& label = "main");
  void remove_window(const std::string& label);

  // Events sent so far, in order; waits up to `timeout` for at least `count` of them.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> wait_for_events(std::size_t count,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // When set, emit fails with this text (and records nothing).
  void fail_emits(std::optional<std::string> error);

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_id_; }
  // Runs work on the main thread and waits for it.
  void run_on_main(std::function<void()> work);

  // Invokes a command as the page does: dispatch on the main thread; an unhandled name is
  // rejected with the shell's text. Waits for the answer (bounded; a missing answer fails).
  shell::Answer invoke(app::Dispatcher& dispatcher, const std::string& name,
                       const std::string& args_json = "{}",
                       std::chrono::milliseconds timeout = std::chrono::seconds(60),
                       const std::string& window = "main");

 private:
  boost::asio::io_context main_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread main_thread_;
  std::thread::id main_thread_id_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::optional<std::string> emit_error_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
};

}  // namespace tavelo::testing

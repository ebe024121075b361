#pragma once
// A host double that records, in one ordered log, what the handlers do to windows and events, and
// holds posted work until the test runs it (so tests see what happens off and on the main thread).

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/host.hpp"

namespace tavelo::testing {

class RecordingHost;

class RecordingWindow : public shell::Window {
 public:
  RecordingWindow(std::string label, std::vector<std::string>& log)
      : label_(std::move(label)), log_(log) {}
  std::string label() const override { return label_; }
  shell::Result<bool> is_visible() override { return true; }
  shell::Result<void> show() override {
    log_.push_back("show " + label_);
    if (fail_show) return std::unexpected(std::string("show failed"));
    return {};
  }
  shell::Result<void> hide() override { return {}; }
  shell::Result<void> set_focus() override {
    log_.push_back("focus " + label_);
    if (fail_focus) return std::unexpected(std::string("focus failed"));
    return {};
  }
  shell::Result<shell::PhysicalPosition> outer_position() override {
    return shell::PhysicalPosition{};
  }
  shell::Result<shell::PhysicalSize> outer_size() override { return shell::PhysicalSize{}; }
  shell::Result<std::optional<shell::Monitor>> current_monitor() override { return std::nullopt; }
  shell::Result<void> set_position(shell::PhysicalPosition) override { return {}; }

  bool fail_show = false;
  bool fail_focus = false;

 private:
  std::string label_;
  std::vector<std::string>& log_;
};

class RecordingHost : public shell::Host {
 public:
  void post_to_main(std::function<void()> work) override { posted.push_back(std::move(work)); }

  shell::Result<void> emit(shell::Event event) override {
    log.push_back("emit " + event.name() + " " + std::string(event.payload()));
    if (emit_error) return std::unexpected(*emit_error);
    return {};
  }

  std::shared_ptr<shell::Window> find_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }

  std::shared_ptr<RecordingWindow> add_window(const std::string& label) {
    auto w = std::make_shared<RecordingWindow>(label, log);
    windows[label] = w;
    return w;
  }

  // Runs the posted work as the main loop would, including work that it posts in turn.
  void run_posted() {
    while (!posted.empty()) {
      auto work = std::move(posted.front());
      posted.pop_front();
      work();
    }
  }

  std::vector<std::string> emitted() const {
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l.starts_with("emit ")) out.push_back(l.substr(5));
    }
    return out;
  }

  std::vector<std::string> log;
  std::optional<std::string> emit_error;
  std::map<std::string, std::shared_ptr<RecordingWindow>> windows;
  std::deque<std::function<void()>> posted;
};

}  // namespace tavelo::testing

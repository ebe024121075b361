/*
 * Each capture swaps its own lambda in as the process-wide sink when constructed, keeps the sink
 * it replaced, and moves that one back when destroyed, so nested captures unwind correctly when
 * destroyed in reverse order. The sink may be called from any thread, so every append and every
 * read takes the mutex. Readers return copies, never references into the stored vector.
 */
#pragma once
// Captures the console lines and log events raised while an object of these types is alive.

#include "diag/console.hpp"
#include "diag/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tavelo::testing {

struct ConsoleLine {
  diag::Stream stream;
  std::string text;
  bool operator==(const ConsoleLine&) const = default;
};

class ConsoleCapture {
 public:
  ConsoleCapture() {
    // The lambda holds `this`, which is why copying is deleted: a copy would leave the sink
    // writing into the original object.
    previous_ = diag::set_console_sink([this](diag::Stream stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.push_back({stream, std::string(line)});
    });
  }
  ~ConsoleCapture() { diag::set_console_sink(std::move(previous_)); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // A snapshot taken under the lock, so callers can iterate it while new lines keep arriving.
  std::vector<ConsoleLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> out() const { return of(diag::Stream::Out); }
  std::vector<std::string> err() const { return of(diag::Stream::Err); }
  // Every line of both streams, joined with newlines (for "never appears" checks).
  std::string all_text() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& l : lines_) text += l.text + "\n";
    return text;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  // out() and err() take no lock themselves, because this takes it and std::mutex is not
  // recursive.
  std::vector<std::string> of(diag::Stream stream) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.stream == stream) out.push_back(l.text);
    return out;
  }

  // Mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<ConsoleLine> lines_;
  // The sink replaced at construction, restored by the destructor.
  diag::ConsoleSink previous_;
};

class LogCapture {
 public:
  LogCapture() {
    previous_ = diag::set_log_sink([this](const diag::LogEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  ~LogCapture() { diag::set_log_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<diag::LogEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<diag::LogEvent> events_;
  diag::LogSink previous_;
};

}  // namespace tavelo::testing

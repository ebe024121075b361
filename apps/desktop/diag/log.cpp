/*
 * Holds one process-wide sink behind a mutex. log copies target and message into each event and
 * calls the sink under that lock, so a sink must not log again. With no sink installed, events are
 * dropped.
 */
#include "diag/log.hpp"

#include <mutex>
#include <utility>

namespace tavelo::diag {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

LogSink& current_log_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex());
  return std::exchange(current_log_sink(), std::move(sink));
}

void log(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(log_mutex());
  if (auto& sink = current_log_sink()) {
    sink(LogEvent{level, std::string(target), std::string(message)});
  }
}

}  // namespace tavelo::diag

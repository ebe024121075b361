#pragma once
// Structured log events. Modules raise them; nothing is written unless a sink is installed
// (the program installs none; tests install one to see them).

#include <functional>
#include <string>
#include <string_view>

namespace tavelo::diag {

enum class Level { Debug, Info, Error };

struct LogEvent {
  Level level;
  std::string target;   // the module that raised it, e.g. "storage"
  std::string message;
};

using LogSink = std::function<void(const LogEvent&)>;

// Installs a sink (an empty function removes it); returns the previous one.
LogSink set_log_sink(LogSink sink);

void log(Level level, std::string_view target, std::string_view message);
inline void log_debug(std::string_view target, std::string_view message) {
  log(Level::Debug, target, message);
}
inline void log_info(std::string_view target, std::string_view message) {
  log(Level::Info, target, message);
}
inline void log_error(std::string_view target, std::string_view message) {
  log(Level::Error, target, message);
}

}  // namespace tavelo::diag

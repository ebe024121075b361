#include "diag/console.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include "diag/printable.hpp"

namespace tavelo::diag {
namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

ConsoleSink& current_sink() {
  static ConsoleSink sink;
  return sink;
}

}  // namespace

void print_line(Stream stream, std::string_view text) {
  // A line is one line: whatever part of it came from outside cannot start another or reach
  // the terminal as a control sequence.
  std::string escaped;
  std::string_view line = text;
  if (needs_escaping(text)) {
    escaped = printable(text);
    line = escaped;
  }
  std::lock_guard lock(console_mutex());
  if (auto& sink = current_sink()) {
    sink(stream, line);
    return;
  }
  std::FILE* file = stream == Stream::Out ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

ConsoleSink set_console_sink(ConsoleSink sink) {
  std::lock_guard lock(console_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace tavelo::diag

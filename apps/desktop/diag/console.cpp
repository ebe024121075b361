#include "diag/console.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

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

void print_line(Stream stream, std::string_view line) {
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

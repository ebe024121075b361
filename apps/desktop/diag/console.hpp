#pragma once
// The system's console lines. Every diagnostic line of the program goes through here, so that
// tests can capture what a user would see on standard output and standard error.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace tavelo::diag {

enum class Stream { Out, Err };

// Writes one whole line (a newline is added) to the stream. Thread-safe; lines never interleave.
// Control characters in the line (from a reply, a transcript, an error text) are written as
// escapes (diag/printable.hpp), so no text can forge a line or drive the terminal.
void print_line(Stream stream, std::string_view line);

inline void out(std::string_view line) { print_line(Stream::Out, line); }
inline void err(std::string_view line) { print_line(Stream::Err, line); }

template <typename... Args>
void outf(fmt::format_string<Args...> format, Args&&... args) {
  out(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void errf(fmt::format_string<Args...> format, Args&&... args) {
  err(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where lines go (for tests); an empty function restores the real streams.
// Returns the previous sink.
using ConsoleSink = std::function<void(Stream, std::string_view)>;
ConsoleSink set_console_sink(ConsoleSink sink);

}  // namespace tavelo::diag

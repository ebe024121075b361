/*
 * A single fake speech service is created on first use and its URL is exported to the environment
 * before anyone reads it. The console helpers scan snapshots of captured lines, polling through
 * eventually until a match appears or the deadline passes. results_json builds a Results message
 * for the fake service to send.
 */
#include "support/speech_env.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "support/wait.hpp"

namespace tavelo::transcription_test {

fakes::FakeSpeechService& speech_service() {
  static fakes::FakeSpeechService* service = [] {
    // Never deleted, so it outlives every test and any static destructor.
    auto* s = new fakes::FakeSpeechService();  // lives for the whole process
    ::setenv("TAVELO_SPEECH_URL", s->url().c_str(), 1);
    return s;
  }();
  return *service;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // Forwards to the template, so callers here pass a std::function.
  return testing::eventually(condition, timeout);
}

std::size_t count_line(const testing::ConsoleCapture& console, std::string_view line) {
  std::size_t n = 0;
  // lines() returns a copy taken under the capture's lock, so this counts a snapshot.
  for (const auto& l : console.lines())
    if (l.text == line) ++n;
  return n;
}

bool wait_line(const testing::ConsoleCapture& console, std::string_view line,
               std::chrono::milliseconds timeout) {
  return eventually([&] { return count_line(console, line) > 0; }, timeout);
}

std::string wait_line_starting(const testing::ConsoleCapture& console, std::string_view prefix,
                               std::chrono::milliseconds timeout) {
  std::string found;
  // The result is ignored; `found` stays empty on time-out and otherwise holds the first matching
  // line in capture order.
  eventually(
      [&] {
        for (const auto& l : console.lines())
          if (l.text.starts_with(prefix)) {
            found = l.text;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

std::string results_json(std::string_view transcript, std::string_view is_final_json,
                         float confidence) {
  // An empty is_final_json omits the key; "true" yields ,"is_final":true.
  std::string final_part =
      is_final_json.empty() ? std::string() : fmt::format(R"(,"is_final":{})", is_final_json);
  // Doubled braces are literal. The transcript is inserted as is, so it must hold no quote or
  // backslash. results_json("hi", "", 0.9f) gives
  // {"type":"Results","channel":{"alternatives":[{"transcript":"hi","confidence":0.9}]}}.
  return fmt::format(
      R"({{"type":"Results","channel":{{"alternatives":[{{"transcript":"{}","confidence":{}}}]}}{}}})",
      transcript, confidence, final_part);
}

}  // namespace tavelo::transcription_test

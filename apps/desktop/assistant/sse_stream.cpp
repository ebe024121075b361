/*
 * Turns the chat path's stream of "data: " lines into page events or one joined answer. read_line
 * parses a single line for the streamed case, and join_answer walks a whole body. stream_chat
 * sends the request, reports connection and status failures, and hands an accepted response to
 * relay. relay pulls chunks into a Relay and waits for room for events between them. A Relay keeps
 * one outcome_: once it is set, later calls to chunk, end and broken return it unchanged, so the
 * first ending wins.
 */
#include "assistant/sse_stream.hpp"

#include <fmt/format.h>

#include "account/backend.hpp"
#include "diag/console.hpp"
#include "json/json.hpp"
#include "shell/event.hpp"

namespace tavelo::app::sse {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

// A missing member, or one that is not a string, gives none, so {"content": 5} carries no piece.
std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.find_last(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

// choices[0].delta.content, when every step is there and the last one is a string.
std::optional<std::string> first_choice_delta(const json::Value& value) {
  const json::Value* choices = value.find_last("choices");
  // Only the first choice is read; an empty or non-array `choices` gives no piece.
  if (choices == nullptr || !choices->is_array() || choices->array().empty()) return std::nullopt;
  const json::Value* delta = choices->array().front().find_last("delta");
  if (delta == nullptr) return std::nullopt;
  return string_member(*delta, "content");
}

// The message of a "data: " line, or none for any other line.
std::optional<std::string_view> message_of(std::string_view line) {
  // The prefix includes its space, so "data:{...}" without the space is ignored.
  if (!line.starts_with(kDataPrefix)) return std::nullopt;
  return line.substr(kDataPrefix.size());
}

shell::Result<void> send_event(shell::Host& host, std::string_view event,
                               const nlohmann::ordered_json& payload) {
  return emit_event(host, event, payload);
}

// A piece of the answer: pieces that still wait for the page are joined into one event.
shell::Result<void> send_piece(shell::Host& host, std::string_view text) {
  auto made = shell::EventWriter::joinable_text(kChunkEvent, text);
  if (!made) return std::unexpected(std::move(made.error()));
  return host.emit(std::move(*made));
}

std::string line_too_long(std::size_t limit) {
  // Shifting by 20 gives whole MiB: kLineLimit, 1 << 20 bytes, prints as 1.
  return fmt::format(
      "error reading response body: a line of the streamed reply is longer than {} MiB",
      limit >> 20);
}

}  // namespace

Line read_line(std::string_view line) {
  Line out;
  auto message = message_of(line);
  if (!message) return out;
  if (*message == kDoneMarker) {
    out.kind = Line::Kind::Done;
    return out;
  }
  // An empty message, or one that is not one JSON document, is ignored.
  auto value = json::parse(*message);
  if (!value) return out;
  out.kind = Line::Kind::Message;
  // A message may carry both strings; Relay sends the piece before the error.
  out.content = string_member(*value, "content");
  out.error = string_member(*value, "error");
  return out;
}

std::string join_answer(std::string_view body, Pieces pieces) {
  std::string answer;
  std::size_t start = 0;
  // Using <= also visits a last line that has no line feed. For "data: [DONE]" the line spans
  // bytes 0 to 12, then start becomes 13 and the loop stops. A body ending in a line feed ends
  // with one empty, ignored line.
  while (start <= body.size()) {
    std::size_t lf = body.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? body.size() : lf;
    std::string_view line = body.substr(start, end - start);
    // A carriage return is dropped only before a line feed; an unterminated last line keeps it.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;

    auto message = message_of(line);
    if (!message) continue;
    // Text after the end marker is never read.
    if (*message == kDoneMarker) break;
    auto value = json::parse(*message);
    if (!value) continue;
    auto piece =
        pieces == Pieces::Content ? string_member(*value, "content") : first_choice_delta(*value);
    // Messages without a piece add nothing; `error` strings are not looked at here.
    if (piece) answer += *piece;
  }
  return answer;
}

runtime::Task<CommandResult> stream_chat(shell::Host& host, net::Client&& client,
                                         net::Request&& request) {
  auto response = co_await backend::send(std::move(client), std::move(request));
  if (!response) {
    // A client that was never created fails with its own message, without the connection prefix.
    if (backend::client_not_created(response.error())) {
      co_return std::unexpected(response.error().message);
    }
    co_return std::unexpected(
        fmt::format("Failed to connect to backend: {}", response.error().message));
  }
  diag::outf("[tavelo] Backend response status: {}", response->status_line());
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    std::string failure = fmt::format("Backend error {}: {}", response->status_line(), text);
    (void)send_event(host, kErrorEvent, failure);  // best effort
    co_return std::unexpected(std::move(failure));
  }
  co_return co_await relay(host, *response);
}

bool Relay::line(std::string_view text) {
  Line line = read_line(text);
  switch (line.kind) {
    case Line::Kind::Ignored:
      return true;
    case Line::Kind::Done:
      // Returning false stops the splitter. The outcome is success, or the send failure's text if
      // the event could not go out.
      if (auto sent = send_event(host_, kDoneEvent, nullptr); !sent) {
        outcome_ = std::unexpected(std::move(sent.error()));
      } else {
        outcome_ = nullptr;
      }
      return false;
    case Line::Kind::Message:
      break;
  }
  // The piece is sent before any error of the same message.
  if (line.content) {
    if (auto sent = send_piece(host_, *line.content); !sent) {
      outcome_ = std::unexpected(std::move(sent.error()));
      return false;
    }
  }
  if (line.error) {
    if (auto sent = send_event(host_, kErrorEvent, *line.error); !sent) {
      outcome_ = std::unexpected(std::move(sent.error()));
    } else {
      // After the error event goes out, the error string itself is the call's failure.
      outcome_ = std::unexpected(std::move(*line.error));
    }
    return false;
  }
  return true;
}

std::optional<CommandResult> Relay::chunk(std::string_view bytes) {
  // Once an outcome is set, later bytes are not fed at all.
  if (!outcome_) lines_.feed(bytes, [this](std::string_view text) { return line(text); });
  // A line without an end is a stream that cannot be read on: it ends as a broken one.
  if (!outcome_ && lines_.too_long()) return broken(line_too_long(lines_.limit()));
  return outcome_;
}

CommandResult Relay::end() {
  // An ending decided by a line stands; the end of the body changes nothing.
  if (outcome_) return *outcome_;
  // The answer is complete all the same.
  (void)send_event(host_, kDoneEvent, nullptr);
  outcome_ = nullptr;
  return *outcome_;
}

CommandResult Relay::broken(const std::string& error) {
  // An outcome that is already set wins, so no second event is sent.
  if (outcome_) return *outcome_;
  if (auto sent = send_event(host_, kErrorEvent, error); !sent) {
    outcome_ = std::unexpected(std::move(sent.error()));
  } else {
    outcome_ = std::unexpected(error);
  }
  return *outcome_;
}

runtime::Task<CommandResult> relay(shell::Host& host, net::Response& response) {
  Relay relay(host);
  for (;;) {
    auto chunk = co_await response.next_chunk();
    // A read error breaks off the stream, while an empty chunk means the body ended normally.
    if (!chunk) co_return relay.broken(chunk.error().message);
    if (!*chunk) co_return relay.end();
    if (auto outcome = relay.chunk(**chunk)) co_return std::move(*outcome);
    // Waits until the page has room for events before asking for the next chunk.
    co_await room_for_events(host);
  }
}

}  // namespace tavelo::app::sse

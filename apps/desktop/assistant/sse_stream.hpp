#pragma once
// The reply protocol of the backend service's chat path: a stream of text lines, of which those
// that begin with "data: " carry one message each: "[DONE]" at the end of the answer, otherwise a
// JSON object with a `content` string (the next piece of the answer) and/or an `error` string.
//
// Streamed answers read it chunk by chunk as the reply arrives and turn every message into the
// events "llm-chunk", "llm-done" and "llm-error"; the whole-answer command reads it in one piece.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dispatch.hpp"
#include "net/http.hpp"
#include "net/utf8.hpp"
#include "runtime/runtime.hpp"
#include "shell/host.hpp"

namespace tavelo::app::sse {

inline constexpr std::string_view kChunkEvent = "llm-chunk";
inline constexpr std::string_view kDoneEvent = "llm-done";
inline constexpr std::string_view kErrorEvent = "llm-error";

// What one line (without its line feed) says.
struct Line {
  enum class Kind {
    Ignored,  // no "data: " message, or a message that is not JSON
    Done,     // the message "[DONE]"
    Message,  // a JSON value; content and error hold its strings, if it has them
  };
  Kind kind = Kind::Ignored;
  std::optional<std::string> content;
  std::optional<std::string> error;

  bool operator==(const Line&) const = default;
};

// Reads one line of the stream. The line is taken as it stands: a carriage return at its end is
// part of the message (so "[DONE]\r" is not the end marker, but a JSON message may end in one).
Line read_line(std::string_view line);

// The longest line of a streamed reply that is read; a longer one ends the stream.
inline constexpr std::size_t kLineLimit = std::size_t{1} << 20;

// Splits a body that arrives in chunks into lines. The chunks are decoded as one continuous UTF-8
// text (a character split between chunks is held back until it is complete; invalid sequences
// become U+FFFD) and cut at line feeds only. Between chunks only the unfinished last line is
// kept, and each chunk is searched for line feeds once: only its own text, never the line begun
// before it again. A line longer than the limit is not read at all.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = kLineLimit) : limit_(limit) {}

  // Hands every complete line of the chunk to `on_line` in order, for as long as it returns
  // true; returns false when `on_line` asked to stop (the rest is then left unread) or a line is
  // longer than the limit (too_long() then tells).
  template <class OnLine>
  bool feed(std::string_view chunk, OnLine&& on_line) {
    if (too_long_) return false;
    // The text kept from before holds no line feed.
    std::size_t from = buffer_.size();
    decoder_.feed(chunk, buffer_);
    std::size_t start = 0;
    bool going = true;
    for (std::size_t lf; going && (lf = buffer_.find('\n', from)) != std::string::npos;) {
      if (lf - start > limit_) {
        too_long_ = true;
        break;
      }
      going = on_line(std::string_view(buffer_).substr(start, lf - start));
      start = lf + 1;
      from = start;
    }
    if (too_long_ || (going && buffer_.size() - start > limit_)) {
      too_long_ = true;
      buffer_.clear();
      buffer_.shrink_to_fit();
      return false;
    }
    buffer_.erase(0, start);
    return going;
  }

  // Whether the stream held a line longer than the limit.
  bool too_long() const { return too_long_; }
  std::size_t limit() const { return limit_; }

  // The text after the last line feed so far (never handled as a line).
  std::string_view rest() const { return buffer_; }

 private:
  net::Utf8Decoder decoder_;
  std::string buffer_;
  std::size_t limit_;
  bool too_long_ = false;
};

// The whole-reply walk of the chat path's stream: lines split at line feeds, a carriage return
// before the line feed dropped, a last line without a line feed included; "[DONE]" ends the
// walk; the pieces of the messages are joined. `FirstChoiceDelta` takes the piece at
// choices[0].delta.content (the language-model service's own stream), `Content` the `content`
// string. Errors in messages are ignored.
enum class Pieces { Content, FirstChoiceDelta };
std::string join_answer(std::string_view body, Pieces pieces);

// Sends a streamed answer's request on the client that the caller made for it, and relays the
// reply as events to every listener:
//  - no reply at all fails with "Failed to connect to backend: {}" and sends no event;
//  - "[tavelo] Backend response status: {}" is printed once the status is there;
//  - a failure status sends "llm-error" with "Backend error {status}: {text}" (best effort) and
//    fails with the same text;
//  - an accepted reply is read by the streamed protocol (relay below).
// Null on success, otherwise the failure text.
runtime::Task<CommandResult> stream_chat(shell::Host& host, net::Client&& client,
                                         net::Request&& request);

// The streamed protocol of one accepted reply, fed with the body's chunks as they arrive. Each
// message's events are sent to every listener as soon as its line is complete: "llm-chunk" for a
// `content` string, then "llm-error" for an `error` string (which ends the call with that
// string); "[DONE]" sends "llm-done" and ends the call at once. The end of the body sends
// "llm-done" (best effort: a failed send is ignored); a body that breaks off, or a line longer
// than kLineLimit, sends "llm-error" with the client's text (or the sentence that the line was too
// long) and fails with it. Any other send that fails ends the call with the send failure's text.
// The pieces of the answer go out as joinable events: those the page has not taken yet are
// joined into one.
class Relay {
 public:
  explicit Relay(shell::Host& host) : host_(host) {}

  // One chunk of the body. The call's outcome when it ends here; none while it goes on.
  std::optional<CommandResult> chunk(std::string_view bytes);
  // The body has ended (text after the last line feed is dropped).
  CommandResult end();
  // The body broke off, or the time-out ran out while it was arriving.
  CommandResult broken(const std::string& error);

 private:
  // Handles one line; false once the call has ended.
  bool line(std::string_view text);

  shell::Host& host_;
  LineSplitter lines_;
  std::optional<CommandResult> outcome_;
};

// Reads an accepted reply with a Relay, chunk by chunk, reading on only while the events waiting
// for the page leave room (so a reply faster than the page waits in the transfer, which pauses);
// dropping the response afterwards stops whatever is left of the transfer.
runtime::Task<CommandResult> relay(shell::Host& host, net::Response& response);

}  // namespace tavelo::app::sse

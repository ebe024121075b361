// The streamed answer's reply body under arbitrary chunkings: the UTF-8 decoding of a body that
// arrives in pieces, the split into lines and the events of each line.
//
// Input: the first byte n (modulo 16) is the number of cuts, the next n bytes the lengths of the
// first n chunks (the last chunk takes the rest); the rest of the input is the body.
//
// Properties:
//  - the events and the outcome are the same for that chunking, for the body in one piece and
//    for the body byte by byte, and match a model built from the whole body decoded at once,
//    split at line feeds and read line by line;
//  - every call ends with exactly one closing event ("llm-done" or "llm-error") and no event
//    after it;
//  - the UTF-8 decoding in pieces gives what the decoding of the whole gives, always valid UTF-8,
//    and leaves valid UTF-8 unchanged;
//  - where the whole-answer walk and the streamed reading meet, the whole answer is the streamed
//    chunks joined.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/sse_stream.hpp"
#include "check.hpp"
#include "json/json.hpp"
#include "net/utf8.hpp"
#include "secrets/utf8.hpp"

namespace {

using namespace tavelo;

struct Event {
  std::string name;
  std::string payload;
  bool operator==(const Event&) const = default;
};

class RecordingHost : public shell::Host {
 public:
  std::vector<Event> events;
  void post_to_main(std::function<void()> work) override { work(); }
  shell::Result<void> emit(shell::Event event) override {
    events.push_back({event.name(), std::string(event.payload())});
    return {};
  }
  std::shared_ptr<shell::Window> find_window(std::string_view) override { return nullptr; }
};

struct Run {
  std::vector<Event> events;
  app::CommandResult outcome;
  bool operator==(const Run&) const = default;
};

Run relay(std::string_view body, const std::vector<std::size_t>& cuts) {
  RecordingHost host;
  app::sse::Relay relay(host);
  std::optional<app::CommandResult> outcome;
  std::size_t at = 0;
  for (std::size_t length : cuts) {
    if (outcome) break;
    const std::size_t n = std::min(length, body.size() - at);
    outcome = relay.chunk(body.substr(at, n));
    at += n;
  }
  if (!outcome) outcome = relay.chunk(body.substr(at));
  if (!outcome) outcome = relay.end();
  return {host.events, *outcome};
}

// The protocol read from the whole body at once.
Run model(std::string_view body) {
  const std::string text = net::lossy_utf8(body);
  Run run{{}, nullptr};
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    const app::sse::Line line =
        app::sse::read_line(std::string_view(text).substr(start, lf - start));
    if (line.kind == app::sse::Line::Kind::Done) {
      run.events.push_back({"llm-done", "null"});
      return run;
    }
    if (line.content)
      run.events.push_back({"llm-chunk", json::dump(nlohmann::ordered_json(*line.content))});
    if (line.error) {
      run.events.push_back({"llm-error", json::dump(nlohmann::ordered_json(*line.error))});
      run.outcome = std::unexpected(*line.error);
      return run;
    }
  }
  run.events.push_back({"llm-done", "null"});
  return run;
}

void check_utf8(std::string_view body, const std::vector<std::size_t>& cuts) {
  const std::string whole = net::lossy_utf8(body);
  FUZZ_CHECK(!storage::validate_utf8(whole).has_value());
  if (!storage::validate_utf8(body)) FUZZ_CHECK(whole == body);
  net::Utf8Decoder decoder;
  std::string pieces;
  std::size_t at = 0;
  for (std::size_t length : cuts) {
    const std::size_t n = std::min(length, body.size() - at);
    decoder.feed(body.substr(at, n), pieces);
    FUZZ_CHECK(decoder.pending() <= 3);
    at += n;
  }
  decoder.feed(body.substr(at), pieces);
  decoder.finish(pieces);
  FUZZ_CHECK(pieces == whole, "decoded in pieces differs from the whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t n = std::min<std::size_t>(data[0] % 16, size - 1);
  std::vector<std::size_t> cuts(data + 1, data + 1 + n);
  const std::string_view body = tavelo::fuzz::text_of(data + 1 + n, size - 1 - n);

  check_utf8(body, cuts);

  const Run expected = model(body);
  const Run chunked = relay(body, cuts);
  FUZZ_CHECK(chunked == expected, "the chunked run differs from the model");
  FUZZ_CHECK(relay(body, {}) == expected, "the run in one piece differs from the model");
  if (body.size() <= 512) {
    const std::vector<std::size_t> bytes(body.size(), 1);
    FUZZ_CHECK(relay(body, bytes) == expected, "the run byte by byte differs from the model");
  }

  FUZZ_CHECK(!expected.events.empty());
  const std::string& last = expected.events.back().name;
  FUZZ_CHECK(last == "llm-done" || last == "llm-error");
  for (std::size_t i = 0; i + 1 < expected.events.size(); ++i)
    FUZZ_CHECK(expected.events[i].name == "llm-chunk");

  // Where the two readings of the protocol meet (every line complete, no carriage return, valid
  // text, no error message), the whole answer is the streamed chunks joined.
  if (body.ends_with('\n') && body.find('\r') == std::string_view::npos &&
      !storage::validate_utf8(body) && expected.outcome) {
    std::string streamed;
    for (const auto& e : expected.events) {
      if (e.name != "llm-chunk") continue;
      auto piece = json::parse(e.payload);
      FUZZ_CHECK(piece && piece->is_string(), e.payload);
      streamed += piece->as_string();
    }
    FUZZ_CHECK(app::sse::join_answer(body, app::sse::Pieces::Content) == streamed);
  }
  (void)app::sse::join_answer(body, app::sse::Pieces::FirstChoiceDelta);
  return 0;
}

// The streamed protocol's events on the recording shell: what each reply sends, in which order,
// and how the call ends, for the same reply cut into chunks in different ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/sse_stream.hpp"
#include "fakes/fake_host.hpp"

namespace tavelo::app::sse {
namespace {

using ::testing::ElementsAre;
using testing::FakeHost;
using ::testing::IsEmpty;
using testing::RecordedEvent;

// Each recorded event pairs an event name with its payload as JSON text. A piece of content is
// therefore expected as a quoted JSON string, and the end of a call as the literal null.
RecordedEvent chunk(const std::string& json_text) { return {"llm-chunk", json_text}; }
const RecordedEvent kDone{"llm-done", "null"};
RecordedEvent error(const std::string& json_text) { return {"llm-error", json_text}; }

// How a reply ends after its chunks.
enum class Ending { Body, Break };

// What one call left behind: the events the host recorded, in order, and the value the relay
// returned.
struct Outcome {
  std::vector<RecordedEvent> events;
  CommandResult result;
};

// Feeds the chunks to a relay over a fresh host in order and returns as soon as one chunk yields a
// result, so nothing after an error message is ever fed. Otherwise it ends the call by the chosen
// ending. A given emit_failure is handed to the host's fail_emits before anything is fed.
Outcome play(const std::vector<std::string>& chunks, Ending ending = Ending::Body,
             std::optional<std::string> emit_failure = {}) {
  FakeHost host;
  host.fail_emits(std::move(emit_failure));
  Relay relay(host);
  for (const auto& c : chunks) {
    if (auto done = relay.chunk(c)) return {host.events(), *done};
  }
  // Break stands for a body cut off by the connection; the fixed text passed here is the one the
  // break case expects back as the error.
  CommandResult result =
      ending == Ending::Body ? relay.end() : relay.broken("error reading a body from connection");
  return {host.events(), result};
}

// One-byte pieces, so every multi-byte UTF-8 character in the input arrives split across chunks.
std::vector<std::string> every_byte(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (char c : bytes) pieces.emplace_back(1, c);
  return pieces;
}

// Cuts at ascending offsets no greater than the size; the appended size makes the last piece run
// to the end, e.g. cut("abcdef", {2, 4}) gives "ab", "cd", "ef".
std::vector<std::string> cut(const std::string& bytes, std::vector<std::size_t> at) {
  std::vector<std::string> pieces;
  std::size_t from = 0;
  at.push_back(bytes.size());
  for (std::size_t to : at) {
    pieces.push_back(bytes.substr(from, to - from));
    from = to;
  }
  return pieces;
}

TEST(Relay, EveryChunkingOfOneReplySendsTheSameEvents) {
  const std::string reply =
      "data: {\"content\":\"Hello\"}\n"
      "data: {\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\n"
      "data: [DONE]\n"
      "data: {\"content\":\"after the end\"}\n";
  // Cut points: e_acute + 1 falls between the two bytes of é, and emoji + 1 and emoji + 3 leave
  // the emoji in pieces of 1, 2 and 1 bytes. second + 3 and second + 20 fall inside "data: " and
  // just before "f", and marker + 3 ends the first chunk with both messages complete but the
  // marker line begun.
  const std::size_t e_acute = reply.find("\xC3");
  const std::size_t emoji = reply.find("\xF0");
  const std::size_t second = reply.find("data: {\"content\":\"caf");
  const std::size_t marker = reply.find("data: [DONE]");
  struct Chunking {
    const char* name;
    std::vector<std::string> chunks;
  };
  const Chunking chunkings[] = {
      {"one chunk", {reply}},
      {"every byte its own chunk", every_byte(reply)},
      {"a two-byte character split", cut(reply, {e_acute + 1})},
      {"a four-byte character split three ways", cut(reply, {emoji + 1, emoji + 3})},
      {"one message over three chunks", cut(reply, {second + 3, second + 20})},
      {"two messages in one chunk, then the rest", cut(reply, {marker + 3})},
  };
  for (const auto& c : chunkings) {
    Outcome o = play(c.chunks);
    EXPECT_THAT(o.events,
                ElementsAre(chunk("\"Hello\""), chunk("\"caf\xC3\xA9 \xF0\x9F\x98\x80\""), kDone))
        << c.name;
    // A call that ends normally holds a value, and that value is null.
    ASSERT_TRUE(o.result) << c.name;
    EXPECT_EQ(*o.result, nullptr) << c.name;
  }
}

// A complete line is sent during the chunk() call that delivers its line feed, and chunk() returns
// no result while the call goes on.
TEST(Relay, EachCompleteLineIsSentWhenItsChunkArrives) {
  FakeHost host;
  Relay relay(host);
  EXPECT_FALSE(relay.chunk("data: {\"content\":\"first\"}\ndata: {\"con"));
  EXPECT_THAT(host.events(), ElementsAre(chunk("\"first\"")));
  // The JSON is now whole but its line has no line feed yet, so nothing new is sent.
  EXPECT_FALSE(relay.chunk("tent\":\"second\"}"));
  EXPECT_THAT(host.events(), ElementsAre(chunk("\"first\"")));
  EXPECT_FALSE(relay.chunk("\n"));
  EXPECT_THAT(host.events(), ElementsAre(chunk("\"first\""), chunk("\"second\"")));
}

TEST(Relay, EdgeCasesOfTheReply) {
  struct Case {
    const char* name;
    std::string reply;
    Ending ending;
    std::vector<RecordedEvent> events;
    CommandResult result;
  };
  // In these cases the unfinished last line is dropped at the end, and a message line ending in a
  // carriage return is still read. An error line stops play at its chunk, so the later lines never
  // reach the relay.
  const Case cases[] = {
      {"a last line without a line feed is not handled",
       "data: {\"content\":\"a\"}\ndata: {\"content\":\"b\"}",
       Ending::Body,
       {chunk("\"a\""), kDone},
       nullptr},
      {"a done marker ending in a carriage return is not the end",
       "data: [DONE]\r\ndata: {\"content\":\"a\"}\r\n",
       Ending::Body,
       {chunk("\"a\""), kDone},
       nullptr},
      {"data: without the space, and an empty message, are ignored",
       "data:{\"content\":\"a\"}\ndata: \ndata:\n\n",
       Ending::Body,
       {kDone},
       nullptr},
      {"a content that is a number sends nothing",
       "data: {\"content\":42}\n",
       Ending::Body,
       {kDone},
       nullptr},
      {"an error ends the call with its text; later lines are not handled",
       "data: {\"content\":\"a\"}\ndata: {\"error\":\"Model overloaded\"}\ndata: "
       "{\"content\":\"b\"}\ndata: [DONE]\n",
       Ending::Body,
       {chunk("\"a\""), error("\"Model overloaded\"")},
       std::unexpected(std::string("Model overloaded"))},
      {"content and error in one message: the chunk first",
       "data: {\"error\":\"cut short\",\"content\":\"last\"}\n",
       Ending::Body,
       {chunk("\"last\""), error("\"cut short\"")},
       std::unexpected(std::string("cut short"))},
      {"an error that is not a string is ignored",
       "data: {\"error\":{\"code\":1}}\n",
       Ending::Body,
       {kDone},
       nullptr},
      {"a body that breaks off",
       "data: {\"content\":\"a\"}\ndata: {\"content\":\"b",
       Ending::Break,
       {chunk("\"a\""), error("\"error reading a body from connection\"")},
       std::unexpected(std::string("error reading a body from connection"))},
      {"an empty body", "", Ending::Body, {kDone}, nullptr},
  };
  for (const auto& c : cases) {
    Outcome o = play({c.reply}, c.ending);
    EXPECT_EQ(o.events, c.events) << c.name;
    EXPECT_EQ(o.result, c.result) << c.name;
  }
}

TEST(Relay, AFailedSendEndsTheCallExceptAtTheEndOfTheBody) {
  const std::string gone = "the page went away";
  struct Case {
    const char* name;
    std::string reply;
    Ending ending;
    CommandResult result;
  };
  // With every emit failing, no case records an event. The failure text becomes the result in each
  // case except the plain end of the body, which still reports success.
  const Case cases[] = {
      {"a chunk", "data: {\"content\":\"a\"}\ndata: [DONE]\n", Ending::Body, std::unexpected(gone)},
      {"the done marker", "data: [DONE]\n", Ending::Body, std::unexpected(gone)},
      {"an error message", "data: {\"error\":\"x\"}\n", Ending::Body, std::unexpected(gone)},
      {"a broken body", "", Ending::Break, std::unexpected(gone)},
      // Best effort: the answer is complete whether or not the page heard of it.
      {"the end of the body", "", Ending::Body, nullptr},
  };
  for (const auto& c : cases) {
    Outcome o = play({c.reply}, c.ending, gone);
    EXPECT_THAT(o.events, IsEmpty()) << c.name;
    EXPECT_EQ(o.result, c.result) << c.name;
  }
}

}  // namespace
}  // namespace tavelo::app::sse

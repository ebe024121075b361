// The chat path's reply protocol, line by line: which lines carry a message, how a message is
// read, how a body arriving in chunks is cut into lines, and the whole-reply walk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/sse_stream.hpp"

namespace tavelo::app::sse {
namespace {

using Kind = Line::Kind;

Line message(std::optional<std::string> content, std::optional<std::string> error = {}) {
  return Line{Kind::Message, std::move(content), std::move(error)};
}
const Line kIgnored{};
const Line kDone{Kind::Done, {}, {}};

TEST(ReadLine, WhatEachLineSays) {
  struct Case {
    std::string line;
    Line expected;
  };
  const Case cases[] = {
      {R"(data: {"content":"Hi"})", message("Hi")},
      {"data: [DONE]", kDone},
      // The marker must stand alone: a carriage return keeps it from being the end, and it is
      // then not JSON either.
      {"data: [DONE]\r", kIgnored},
      {"data:  [DONE]", kIgnored},
      // A JSON message may carry white space around it, a carriage return included.
      {"data: {\"content\":\"Hi\"}\r", message("Hi")},
      {"data:   {\"content\":\"Hi\"}  ", message("Hi")},
      {R"(data:{"content":"Hi"})", kIgnored},
      {R"(Data: {"content":"Hi"})", kIgnored},
      {R"( data: {"content":"Hi"})", kIgnored},
      {"data: ", kIgnored},
      {"", kIgnored},
      {": keep-alive", kIgnored},
      {"data: {not json", kIgnored},
      {R"(data: {"content":"a"} {"content":"b"})", kIgnored},
      {R"(data: {"content":3})", message(std::nullopt)},
      {R"(data: {"content":null,"error":{"text":"x"}})", message(std::nullopt)},
      {R"(data: ["content","Hi"])", message(std::nullopt)},
      {R"(data: "Hi")", message(std::nullopt)},
      {R"(data: {"error":"quota exceeded"})", message(std::nullopt, "quota exceeded")},
      {R"(data: {"error":"late","content":"last words"})", message("last words", "late")},
      {R"(data: {"delta":"x","content":""})", message("")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_line(c.line), c.expected) << c.line;
}

// Splits `bytes` at the given offsets.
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

std::vector<std::string> every_byte(const std::string& bytes) {
  std::vector<std::string> pieces;
  for (char c : bytes) pieces.emplace_back(1, c);
  return pieces;
}

std::vector<std::string> lines_of(const std::vector<std::string>& chunks, std::string* rest) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    splitter.feed(chunk, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
  }
  *rest = std::string(splitter.rest());
  return lines;
}

TEST(LineSplitter, EveryChunkingGivesTheSameLines) {
  // "é" is C3 A9 at offsets 21-22, the emoji F0 9F 98 80 at 24-27, the CR at 30.
  const std::string body =
      "data: {\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\r\n"
      "\n"
      "data: x\n"
      "tail";
  ASSERT_EQ(body.substr(21, 2), "\xC3\xA9");
  ASSERT_EQ(body.substr(24, 4), "\xF0\x9F\x98\x80");
  ASSERT_EQ(body.substr(30, 2), "\r\n");
  const std::vector<std::string> expected = {
      "data: {\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}\r", "", "data: x"};
  const std::vector<std::vector<std::string>> chunkings = {
      {body},
      every_byte(body),
      cut(body, {22}),          // inside "é"
      cut(body, {25, 26}),      // inside the emoji, twice
      cut(body, {4, 30, 32}),   // inside "data: ", before the CR, after the first LF
      cut(body, {31, 32, 40}),  // at the line feeds
  };
  for (std::size_t i = 0; i < chunkings.size(); ++i) {
    std::string rest;
    EXPECT_EQ(lines_of(chunkings[i], &rest), expected) << "chunking " << i;
    EXPECT_EQ(rest, "tail") << "chunking " << i;
  }
}

TEST(LineSplitter, InvalidBytesBecomeReplacementsAndOnlyLineFeedsCut) {
  std::string rest;
  EXPECT_THAT(lines_of({"a\xFF", "b\rc\n\xE2\x82", "\n"}, &rest),
              ::testing::ElementsAre("a\xEF\xBF\xBD"
                                     "b\rc",
                                     "\xEF\xBF\xBD"));
  EXPECT_EQ(rest, "");
}

TEST(LineSplitter, StopsWhereTheHandlerAsks) {
  LineSplitter splitter;
  std::vector<std::string> seen;
  bool going = splitter.feed("one\ntwo\nthree\n", [&](std::string_view line) {
    seen.emplace_back(line);
    return line != "two";
  });
  EXPECT_FALSE(going);
  EXPECT_THAT(seen, ::testing::ElementsAre("one", "two"));
}

// A line longer than the limit is not read: neither when its line feed comes in the same chunk,
// nor while it is still without one; lines up to the limit are read.
TEST(LineSplitter, ALineLongerThanTheLimitEndsTheSplitting) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool too_long;
  };
  const std::string eight(8, 'a');
  const Case cases[] = {
      {"a line of the limit", {eight + "\n"}, {eight}, false},
      {"a line of the limit over chunks", {"aaa", "aaaaa", "\nb\n"}, {eight, "b"}, false},
      {"one more, ended in its chunk", {"x\n" + eight + "a\nnot read\n"}, {"x"}, true},
      {"one more, still without an end", {"x\naaaa", "aaaaa"}, {"x"}, true},
      {"a character's bytes held back count once complete", {"aaaaaaa\xC3", "\xA9\n"}, {}, true},
  };
  for (const auto& c : cases) {
    LineSplitter splitter(8);
    std::vector<std::string> lines;
    bool going = true;
    for (const auto& chunk : c.chunks) {
      going = splitter.feed(chunk, [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
      });
      if (!going) break;
    }
    EXPECT_EQ(splitter.too_long(), c.too_long) << c.name;
    EXPECT_EQ(going, !c.too_long) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
    // Once too long, nothing more is read.
    EXPECT_EQ(splitter.feed("more\n", [](std::string_view) { return true; }), !c.too_long)
        << c.name;
  }
}

TEST(JoinAnswer, BackendStreamWalk) {
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"done", "data: {\"content\":\"Hel\"}\n\ndata: {\"content\":\"lo\"}\ndata: [DONE]\n",
       "Hello"},
      {"no done, last line without line feed",
       "data: {\"content\":\"Hel\"}\n\ndata: {\"content\":\"lo\"}", "Hello"},
      {"crlf lines",
       "data: {\"content\":\"Hel\"}\r\n\r\ndata: {\"content\":\"lo\"}\r\ndata: [DONE]\r\n",
       "Hello"},
      {"nothing after done", "data: {\"content\":\"a\"}\ndata: [DONE]\ndata: {\"content\":\"b\"}\n",
       "a"},
      {"done marker with crlf ends the walk",
       "data: {\"content\":\"a\"}\r\ndata: [DONE]\r\ndata: {\"content\":\"b\"}", "a"},
      {"only an error", "data: {\"error\":\"rate limited\"}\n", ""},
      {"error beside content",
       "data: {\"content\":\"a\",\"error\":\"x\"}\ndata: {\"content\":\"b\"}", "ab"},
      {"skipped lines",
       "data:{\"content\":\"no\"}\nevent: x\ndata: oops\ndata: {\"content\":7}\ndata: "
       "{\"content\":\"y\"}",
       "y"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(join_answer(c.body, Pieces::Content), c.answer) << c.name;
}

TEST(JoinAnswer, LanguageModelStreamWalk) {
  const std::string body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}},{\"delta\":{\"content\":\"X\"}}]}\n\n"
      "data: {\"choices\":[]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n"
      "data: {\"content\":\"not here\"}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\r\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n";
  EXPECT_EQ(join_answer(body, Pieces::FirstChoiceDelta), "Hello");
}

}  // namespace
}  // namespace tavelo::app::sse

// The assistant's records: a conversation turn in both of the page's forms, and the request
// bodies with their keys in declared order and absent values as null.
#include "assistant/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelo::app {
namespace {

// Decodes a whole document as a HistoryMessage; the refused cases compare the decoder's error
// message verbatim.
json::Result<HistoryMessage> read(std::string_view text) {
  return json::decode_document<HistoryMessage>(text);
}

// The object form accepts keys in any order and ignores unknown ones such as "id", and a missing
// or null hasScreenshot becomes false. The array form takes role, content and an optional
// hasScreenshot, in that order.
TEST(HistoryMessage, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    HistoryMessage message;
  };
  const Case cases[] = {
      {R"({"role":"user","content":"Hi","hasScreenshot":true})", {"user", "Hi", true}},
      {R"({"content":"Hi","role":"assistant"})", {"assistant", "Hi", false}},
      {R"({"role":"user","content":"Hi","hasScreenshot":null,"id":7})", {"user", "Hi", false}},
      {R"(["user","Hi",true])", {"user", "Hi", true}},
      {R"(["assistant","Hi"])", {"assistant", "Hi", false}},
      // Null means "not given" in both forms.
      {R"(["user","Hi",null])", {"user", "Hi", false}},
  };
  for (const auto& c : cases) {
    auto message = read(c.text);
    ASSERT_TRUE(message) << c.text << ": " << message.error().message;
    EXPECT_EQ(*message, c.message) << c.text;
  }
}

// Each refusal names one problem: a missing or duplicate field, a wrong element type, an array
// length outside 2 to 3, or a bare string where a record is expected.
TEST(HistoryMessage, RefusedForms) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"content":"Hi"})", "missing field `role`"},
      {R"({"role":"user","role":"assistant","content":"Hi"})", "duplicate field `role`"},
      {R"({"role":"user","content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"role":"user","content":"Hi","hasScreenshot":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["user"])", "invalid length 1, expected struct HistoryMessage with 2 or 3 elements"},
      {R"(["user","Hi",false,1])",
       "invalid length 4, expected struct HistoryMessage with 2 or 3 elements"},
      {R"([])", "invalid length 0, expected struct HistoryMessage with 2 or 3 elements"},
      {R"(["user",1])", "invalid type: integer `1`, expected a string"},
      {R"(["user","Hi","yes"])", "invalid type: string \"yes\", expected a boolean"},
      {R"("user: Hi")", "invalid type: string \"user: Hi\", expected struct HistoryMessage"},
  };
  for (const auto& c : cases) {
    auto message = read(c.text);
    ASSERT_FALSE(message) << c.text;
    EXPECT_EQ(message.error().message, c.message) << c.text;
  }
}

// hasScreenshot is written even when false, after role and content.
TEST(HistoryMessage, AlwaysWrittenWithAllThreeKeys) {
  EXPECT_EQ(json::dump(json::to_json(HistoryMessage{"user", "Hi", false})),
            R"({"role":"user","content":"Hi","hasScreenshot":false})");
}

// Absent optionals are written as null rather than left out, while an empty history is written as
// [], so absent and empty stay distinct.
TEST(ChatRequest, StreamedFormWritesAbsentValuesAsNull) {
  streaming::ChatRequest none{"Q", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::dump(json::to_json(none)),
            R"({"userQuery":"Q","summarySoFar":null,"recentTranscript":null,)"
            R"("conversationHistory":null})");
  streaming::ChatRequest empty{"Q", "S", "T", std::vector<HistoryMessage>{}};
  EXPECT_EQ(json::dump(json::to_json(empty)),
            R"({"userQuery":"Q","summarySoFar":"S","recentTranscript":"T",)"
            R"("conversationHistory":[]})");
}

// A two-field history message is written with hasScreenshot false. The screen-assist request
// carries no summary or transcript keys, and the whole request carries no history.
TEST(ChatRequest, ScreenAssistAndWholeForms) {
  screen_assist::ChatRequest screen{
      "look", {"/9j/AA=="}, std::vector<HistoryMessage>{{"user", "x"}}};
  EXPECT_EQ(json::dump(json::to_json(screen)),
            R"({"userQuery":"look","screenImages":["/9j/AA=="],)"
            R"("conversationHistory":[{"role":"user","content":"x","hasScreenshot":false}]})");
  whole::ChatRequest whole{"Q", std::nullopt, "T"};
  EXPECT_EQ(json::dump(json::to_json(whole)),
            R"({"userQuery":"Q","summarySoFar":null,"recentTranscript":"T"})");
}

// Keys follow the record's declared order, not alphabetical order.
TEST(OpenAIRequest, DeclaredOrder) {
  OpenAIRequest request{"gpt-4o-mini", {{"system", "S"}, {"user", "Q"}}, true, 2048};
  EXPECT_EQ(json::dump(json::to_json(request)),
            R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"S"},)"
            R"({"role":"user","content":"Q"}],"stream":true,"max_tokens":2048})");
}

}  // namespace
}  // namespace tavelo::app

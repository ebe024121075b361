/*
 * Checks how events for the page are built: make_event writes a JSON value as a compact payload
 * and wraps it with the event name in a message object, and EventWriter::from_text takes payload
 * text that is already written, checks that it is one JSON value and keeps it unchanged. Both
 * refuse a name outside the accepted characters and give an error text.
 */
#include "shell/event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelo::shell {
namespace {

using Ordered = nlohmann::ordered_json;

// One payload, the exact text the event must carry for it, and a label for failure output.
struct Case {
  const char* what;
  Ordered payload;
  std::string payload_text;  // as the page receives it
};

TEST(Event, ThePayloadIsWrittenIntoTheMessageAsThePageReadsIt) {
  Ordered record;
  record["speaker"] = "them";  // declared order, not key order
  record["text"] = "h\u00e9llo \"you\"\n";
  record["is_final"] = true;
  record["confidence"] = 0.5;
  // Non-ASCII text stays raw UTF-8 while quotes, newlines, tabs and control characters are
  // escaped; a byte that is not UTF-8 is replaced rather than refused, so the message stays valid
  // JSON.
  const Case cases[] = {
      {"null", nullptr, "null"},
      {"a piece of text with quotes, a tab and a control character",
       std::string("say \"hi\"\t\x01"), R"("say \"hi\"\t\u0001")"},
      {"UTF-8 kept as it is", std::string("caf\u00e9 \u2014 \U0001F600"),
       "\"caf\u00e9 \u2014 \U0001F600\""},
      {"bytes that are not UTF-8", std::string("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\""},
      {"a record in its declared order", record,
       R"({"speaker":"them","text":"h)" "\u00e9" R"(llo \"you\"\n","is_final":true,"confidence":0.5})"},
      {"a list", Ordered::array({1, "two", nullptr}), R"([1,"two",null])"},
  };
  for (const auto& c : cases) {
    auto event = make_event("deepgram-transcript", c.payload);
    ASSERT_TRUE(event) << c.what << ": " << event.error();
    EXPECT_EQ(event->name(), "deepgram-transcript") << c.what;
    EXPECT_EQ(event->payload(), c.payload_text) << c.what;
    EXPECT_EQ(event->message(),
              R"({"event":"deepgram-transcript","payload":)" + c.payload_text + "}")
        << c.what;
    EXPECT_TRUE(nlohmann::json::accept(event->message())) << c.what;
  }
}

// nlohmann::json keeps object keys sorted, so {"b":1,"a":2} is written as {"a":2,"b":1}, whereas
// the ordered type keeps the order of insertion.
TEST(Event, AnUnorderedValueIsWrittenInKeyOrder) {
  nlohmann::json value = {{"b", 1}, {"a", 2}};
  auto event = make_event("deep-link://new-url", value);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message(), R"({"event":"deep-link://new-url","payload":{"a":2,"b":1}})");
}

TEST(Event, ANameTheShellRefusesMakesNoEvent) {
  for (const char* name : {"", "llm chunk", "llm-chunk\"", "\u00e9v\u00e9nement", "a.b"}) {
    auto event = make_event(name, Ordered("x"));
    ASSERT_FALSE(event) << name;
    EXPECT_NE(event.error().find("invalid event name"), std::string::npos) << event.error();
  }
  for (const char* name : {"llm-chunk", "deep-link://new-url", "a_b", "A9"}) {
    EXPECT_TRUE(make_event(name, Ordered(nullptr))) << name;
  }
}

TEST(Event, AWrittenPayloadIsCheckedAndKeptAsItIs) {
  auto kept = EventWriter::from_text("move-window", R"("left")");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->message(), R"({"event":"move-window","payload":"left"})");
  EXPECT_EQ(kept->payload(), R"("left")");
  // Empty text, a bare word, a cut-off object and two values in a row are all refused with the
  // same message.
  for (const char* bad : {"", "left", "{\"a\":", "null null"}) {
    auto refused = EventWriter::from_text("move-window", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "the payload of the event move-window is not JSON");
  }
  EXPECT_FALSE(EventWriter::from_text("move window", "null"));
}

}  // namespace
}  // namespace tavelo::shell

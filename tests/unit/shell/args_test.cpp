/*
 * Tests Args, which reads typed values by key from a JSON argument object for a named command.
 * Required getters return the value, or an error string naming the key and the command. Optional
 * getters treat null and absent keys as no value, and a null document behaves like an object with
 * no keys.
 */
#include "shell/args.hpp"

#include <gtest/gtest.h>

namespace tavelo::shell {
namespace {

// The command name appears twice in a missing-key error, so the expected strings depend on it.
constexpr std::string_view kCommand = "plugin:window|set_size";

TEST(Args, ReadsPresentValues) {
  Json j = Json::parse(R"({"width": 900, "ratio": 1.5, "label": "main", "on": true,
                          "parts": ["a", "b"], "rgba": [0, 255, 7], "whole": 3.0})");
  Args a(j, kCommand);
  EXPECT_EQ(*a.integer("width"), 900);
  // A float with no fractional part, such as 3.0, reads as integer 3; 1.5 is rejected in the error
  // test.
  EXPECT_EQ(*a.integer("whole"), 3);
  EXPECT_DOUBLE_EQ(*a.number("ratio"), 1.5);
  EXPECT_EQ(*a.string("label"), "main");
  EXPECT_TRUE(*a.boolean("on"));
  EXPECT_EQ(*a.strings("parts"), (std::vector<std::string>{"a", "b"}));
  // Each array element must be an integer from 0 to 255 to become a byte.
  EXPECT_EQ(*a.bytes("rgba"), (std::vector<std::uint8_t>{0, 255, 7}));
}

// Null and missing keys both give a successful result holding std::nullopt, whereas required
// getters fail on absence.
TEST(Args, TreatsNullAndAbsentAsNoneForOptionalValues) {
  Json j = Json::parse(R"({"label": null})");
  Args a(j, kCommand);
  EXPECT_EQ(*a.optional_string("label"), std::nullopt);
  EXPECT_EQ(*a.optional_string("title"), std::nullopt);
  EXPECT_EQ(*a.optional_integer("x"), std::nullopt);
  EXPECT_EQ(*a.optional_boolean("on"), std::nullopt);
}

// Each error reads "invalid args `key` for command `cmd`: " followed by the reason. A missing key
// repeats the command in the reason, and a wrong type names the JSON type and value. For rgba, 256
// is out of range for u8; for parts, the first element that is not a string is reported.
TEST(Args, ExplainsMissingAndMistypedValues) {
  Json j = Json::parse(R"({"width": "wide", "height": 1.5, "rgba": [0, 256], "parts": [1]})");
  Args a(j, kCommand);
  EXPECT_EQ(a.number("x").error(),
            "invalid args `x` for command `plugin:window|set_size`: command plugin:window|set_size "
            "missing required key x");
  EXPECT_EQ(a.number("width").error(),
            "invalid args `width` for command `plugin:window|set_size`: invalid type: string "
            "\"wide\", expected a number");
  EXPECT_EQ(a.integer("height").error(),
            "invalid args `height` for command `plugin:window|set_size`: invalid type: floating "
            "point `1.5`, expected an integer");
  EXPECT_EQ(a.bytes("rgba").error(),
            "invalid args `rgba` for command `plugin:window|set_size`: invalid value: integer "
            "`256`, expected u8");
  EXPECT_EQ(a.strings("parts").error(),
            "invalid args `parts` for command `plugin:window|set_size`: invalid type: integer "
            "`1`, expected a string");
  EXPECT_FALSE(a.string("height").has_value());
  EXPECT_FALSE(a.boolean("width").has_value());
}

// A null document gives the missing-key failure for required values and no value for optional
// ones.
TEST(Args, AcceptsNoObjectAsNoArguments) {
  Json none = nullptr;
  Args a(none, kCommand);
  EXPECT_FALSE(a.string("label").has_value());
  EXPECT_EQ(*a.optional_string("label"), std::nullopt);
}

}  // namespace
}  // namespace tavelo::shell

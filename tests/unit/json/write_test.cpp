/*
 * Checks dump's output: compact text without spaces, UTF-8 kept, control characters escaped,
 * invalid UTF-8 replaced instead of failing, and the keys of an unordered nlohmann::json sorted by
 * byte value. It also checks shortest, which widens a float to a double that prints as the
 * shortest text reading back to that float, and display_float, which writes a double as plain
 * decimal without an exponent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.hpp"

namespace tavelo::json {
namespace {

TEST(Write, CompactWithNoBlanks) {
  // ordered_json keeps insertion order, so z comes out before a.
  nlohmann::ordered_json j = {{"z", 1}, {"a", {1, 2, nullptr}}, {"m", {{"k", "v w"}}}};
  EXPECT_EQ(dump(j), R"({"z":1,"a":[1,2,null],"m":{"k":"v w"}})");
}

TEST(Write, KeepsUtf8AndEscapesControls) {
  nlohmann::ordered_json j = {{"t", "é€😀\n\"\x01"}};
  EXPECT_EQ(dump(j), "{\"t\":\"é€😀\\n\\\"\\u0001\"}");
}

TEST(Write, BrokenUtf8IsReplacedInsteadOfFailing) {
  nlohmann::ordered_json j = std::string(
      "a\xFF"
      "b");
  EXPECT_EQ(dump(j),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Write, LooseKeysGoOutInAscendingByteOrder) {
  // nlohmann::json keeps its keys in a sorted map, so insertion order is lost and byte values
  // decide: upper case, then underscore, then lower case.
  nlohmann::json j;
  j["deviceInfo"] = "x";
  j["end"] = true;
  j["incrementMessageCount"] = nullptr;
  j["Zeta"] = 1;
  j["é"] = 2;  // bytes above ASCII sort last
  j["_"] = 3;
  EXPECT_EQ(dump(j),
            R"({"Zeta":1,"_":3,"deviceInfo":"x","end":true,"incrementMessageCount":null,"é":2})");
}

TEST(Write, ShortestFloat) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {1.1f, "1.1"},
      {-0.5f, "-0.5"},
      {0.0f, "0.0"},
      {100.0f, "100.0"},
      {16777216.0f, "16777216.0"},
      {1e-45f, "1e-45"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    // Whole values keep a trailing .0, and the exponent form appears only at the extremes.
    EXPECT_EQ(dump(nlohmann::ordered_json(shortest(c.value))), c.text) << c.value;
    EXPECT_EQ(static_cast<float>(shortest(c.value)), c.value);
  }
  EXPECT_TRUE(std::isnan(shortest(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(shortest(std::numeric_limits<float>::infinity()),
            std::numeric_limits<double>::infinity());
}

TEST(Write, DisplayFloatForMessages) {
  struct Case {
    double value;
    const char* text;
  };
  // Unlike shortest, tiny and huge values are spelled out in full, and negative zero keeps its
  // sign.
  const Case cases[] = {
      {1.0, "1.0"},         {1.5, "1.5"},        {1e3, "1000.0"},
      {0.0001, "0.0001"},   {1e-7, "0.0000001"}, {-2.5, "-2.5"},
      {123.456, "123.456"}, {0.1, "0.1"},        {1.25e20, "125000000000000000000.0"},
      {0.0, "0.0"},         {-0.0, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_float(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace tavelo::json

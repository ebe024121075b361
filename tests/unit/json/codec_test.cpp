/*
 * Tests the JSON codec. decode_document<T> parses text and converts it to T; to_json and dump
 * write the value back. Each case therefore compares either "ok " plus the rewritten JSON, or the
 * error message. Errors read "invalid type: <kind>, expected <type>" when the kind is wrong, and
 * "invalid value: ..." when the kind is right but the value is out of range. The cases cover
 * integer bounds, kind mismatches, floats, optional and vector, how long strings are quoted, key
 * order and duplicates in objects, trailing text, and Value::describe.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tavelo::json {
namespace {

// "ok <the value written back as JSON>" or the error message.
template <class T>
std::string outcome(std::string_view text) {
  auto r = decode_document<T>(text);
  if (!r) return r.error().message;
  // A successful decode is encoded and dumped again, so the expected text also checks how the
  // value is written back.
  return "ok " + dump(to_json(*r));
}

struct Case {
  // Points to one instantiation of outcome, which fixes the target type for the case.
  std::string (*run)(std::string_view);
  const char* type;
  std::string text;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(c.text), c.expected) << c.type << " from " << c.text;
  }
}

// Expands to two initialisers, the function pointer and the type's spelling, filling run and type
// in a Case.
#define TYPE(T) &outcome<T>, #T

// "-0" is accepted as 0. 4294967296 is 2^32, one past the u32 maximum. 18446744073709551616 is one
// past the u64 maximum, so the reader reads it as a floating point number and prints the nearest
// double with ".0".
TEST(Codec, IntegersAtTheirBoundaries) {
  run_cases({
      {TYPE(std::uint32_t), "0", "ok 0"},
      {TYPE(std::uint32_t), "-0", "ok 0"},
      {TYPE(std::uint32_t), "4294967295", "ok 4294967295"},
      {TYPE(std::uint32_t), "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {TYPE(std::uint32_t), "-1", "invalid value: integer `-1`, expected u32"},
      {TYPE(std::int32_t), "2147483647", "ok 2147483647"},
      {TYPE(std::int32_t), "-2147483648", "ok -2147483648"},
      {TYPE(std::int32_t), "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {TYPE(std::int32_t), "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {TYPE(std::int64_t), "9223372036854775807", "ok 9223372036854775807"},
      {TYPE(std::int64_t), "-9223372036854775808", "ok -9223372036854775808"},
      {TYPE(std::int64_t), "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {TYPE(std::uint64_t), "18446744073709551615", "ok 18446744073709551615"},
      {TYPE(std::uint64_t), "-1", "invalid value: integer `-1`, expected u64"},
      // Too large for any integer, so the reader took it as a float.
      {TYPE(std::uint64_t), "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
  });
}

// A float is refused even when its value is whole, so "1e3" is read as 1000.0 and refused.
TEST(Codec, IntegersRefuseFloatsAndOtherKinds) {
  run_cases({
      {TYPE(std::uint32_t), "1.0", "invalid type: floating point `1.0`, expected u32"},
      {TYPE(std::uint32_t), "1e3", "invalid type: floating point `1000.0`, expected u32"},
      {TYPE(std::int32_t), "-2.5", "invalid type: floating point `-2.5`, expected i32"},
      {TYPE(std::uint32_t), R"("5")", R"(invalid type: string "5", expected u32)"},
      {TYPE(std::uint32_t), "true", "invalid type: boolean `true`, expected u32"},
      {TYPE(std::int64_t), "null", "invalid type: null, expected i64"},
      {TYPE(std::uint64_t), "[1]", "invalid type: sequence, expected u64"},
      {TYPE(std::int32_t), R"({"a":1})", "invalid type: map, expected i32"},
  });
}

// Booleans are strict: neither 1 nor the string "true" counts.
TEST(Codec, BooleansAndStrings) {
  run_cases({
      {TYPE(bool), "true", "ok true"},
      {TYPE(bool), "false", "ok false"},
      {TYPE(bool), "1", "invalid type: integer `1`, expected a boolean"},
      {TYPE(bool), R"("true")", R"(invalid type: string "true", expected a boolean)"},
      {TYPE(bool), "null", "invalid type: null, expected a boolean"},
      {TYPE(std::string), R"("a\"b")", R"(ok "a\"b")"},
      {TYPE(std::string), R"("")", R"(ok "")"},
      {TYPE(std::string), "1.5", "invalid type: floating point `1.5`, expected a string"},
      {TYPE(std::string), "false", "invalid type: boolean `false`, expected a string"},
      {TYPE(std::string), "{}", "invalid type: map, expected a string"},
      // Quotes, line breaks and control characters are escaped inside the message.
      {TYPE(bool), R"("a\"b\n\u0001")",
       R"(invalid type: string "a\"b\n\u{1}", expected a boolean)"},
  });
}

// Floats accept integers and print them with ".0". 3.4028235e38 is at the f32 limit and passes,
// while 1e39 is beyond it and would become infinite. A double takes the u64 maximum, rounded to
// 1.8446744073709552e+19.
TEST(Codec, FloatsAcceptIntegersAndFloats) {
  run_cases({
      {TYPE(float), "1", "ok 1.0"},
      {TYPE(float), "-1", "ok -1.0"},
      {TYPE(float), "0.1", "ok 0.1"},
      {TYPE(float), "2.5e-3", "ok 0.0025"},
      {TYPE(float), "3.4028235e38", "ok 3.4028235e+38"},
      {TYPE(float), R"("1.0")", R"(invalid type: string "1.0", expected f32)"},
      {TYPE(float), "null", "invalid type: null, expected f32"},
      // A value that would become infinite cannot be written back as JSON.
      {TYPE(float), "1e39",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
      {TYPE(float), "-1e39",
       "invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected "
       "f32"},
      {TYPE(double), "1e308", "ok 1e+308"},
      {TYPE(double), "18446744073709551615", "ok 1.8446744073709552e+19"},
      {TYPE(double), "-7", "ok -7.0"},
      {TYPE(double), "true", "invalid type: boolean `true`, expected f64"},
  });
}

// Null gives an empty optional; any other value must pass the inner type's check. In a vector the
// first bad element is reported, here -1 before 2.5.
TEST(Codec, OptionalAndVector) {
  using OptU32 = std::optional<std::uint32_t>;
  using VecU32 = std::vector<std::uint32_t>;
  using VecOptStr = std::vector<std::optional<std::string>>;
  run_cases({
      {TYPE(OptU32), "null", "ok null"},
      {TYPE(OptU32), "5", "ok 5"},
      {TYPE(OptU32), "-1", "invalid value: integer `-1`, expected u32"},
      {TYPE(OptU32), R"("5")", R"(invalid type: string "5", expected u32)"},
      {TYPE(VecU32), "[]", "ok []"},
      {TYPE(VecU32), "[1,2,3]", "ok [1,2,3]"},
      {TYPE(VecU32), "[1,-1,2.5]", "invalid value: integer `-1`, expected u32"},
      {TYPE(VecU32), "null", "invalid type: null, expected a sequence"},
      {TYPE(VecU32), R"({"0":1})", "invalid type: map, expected a sequence"},
      {TYPE(VecU32), R"("12")", R"(invalid type: string "12", expected a sequence)"},
      {TYPE(VecOptStr), R"(["a",null])", R"(ok ["a",null])"},
  });
}

// A message names a long string by its first characters and its length: a reply may hold
// megabytes in one string, and the message must not carry them.
TEST(Codec, ALongStringIsQuotedByItsStartAndLength) {
  // 100000 bytes, far more than a message may quote.
  const std::string long_text(100000, 'a');
  // 63 letters and a two-byte character across the cut: the cut goes before the character.
  const std::string split = std::string(63, 'b') + "\xC3\xA9" + std::string(100, 'b');
  // The message keeps the first 64 characters. The split string is 63 + 2 + 100 = 165 bytes, and
  // cutting at 64 would break the two-byte character, so only 63 are kept. A string of exactly 64
  // characters is quoted whole, with no "..." and no length.
  run_cases({
      {TYPE(bool), "\"" + long_text + "\"",
       "invalid type: string \"" + std::string(64, 'a') +
           "\"... (100000 bytes), expected a boolean"},
      {TYPE(bool), "\"" + split + "\"",
       "invalid type: string \"" + std::string(63, 'b') + "\"... (165 bytes), expected a boolean"},
      {TYPE(bool), "\"" + std::string(64, 'c') + "\"",
       "invalid type: string \"" + std::string(64, 'c') + "\", expected a boolean"},
  });
}

TEST(Codec, AnyValuePassesThroughInOrderAndLastDuplicateWins) {
  using Any = nlohmann::ordered_json;
  // Keys keep the order in which they first appear. The second "b" replaces the first's value in
  // place, giving 3 at the front. The u64 maximum stays an integer, and UTF-8 text passes
  // unchanged.
  run_cases({
      {TYPE(Any), R"({"b":1,"a":{"x":[1,-2,2.5,"s",null,true]},"b":3})",
       R"(ok {"b":3,"a":{"x":[1,-2,2.5,"s",null,true]}})"},
      {TYPE(Any), "18446744073709551615", "ok 18446744073709551615"},
      {TYPE(Any), R"("é")", R"(ok "é")"},
  });
}

TEST(Codec, DecodeDocumentPassesParseErrorsOn) {
  auto r = decode_document<std::uint32_t>("5 6");
  ASSERT_FALSE(r);
  // Column 3 is where the extra "6" starts after a complete value.
  EXPECT_EQ(r.error().message, "trailing characters at line 1 column 3");
}

// A float with a whole value is still described with ".0", so it cannot be mistaken for an
// integer.
TEST(Codec, DescribeEveryKind) {
  struct DescribeCase {
    Value value;
    std::string text;
  };
  const DescribeCase cases[] = {
      {Value(), "null"},
      {Value::make_bool(true), "boolean `true`"},
      {Value::make_bool(false), "boolean `false`"},
      {Value::make_uint(5), "integer `5`"},
      {Value::make_int(-1), "integer `-1`"},
      {Value::make_float(1.5), "floating point `1.5`"},
      {Value::make_float(1.0), "floating point `1.0`"},
      {Value::make_string("x"), "string \"x\""},
      {Value::make_array(), "sequence"},
      {Value::make_object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.describe(), c.text);
}

}  // namespace
}  // namespace tavelo::json

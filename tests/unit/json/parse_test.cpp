/*
 * Exercises json::parse, which turns text into a Value tree or an error whose message names the
 * fault and a one-based line and column. The tests cover member order in objects, number kinds at
 * the integer limits, string escapes and UTF-8 checks, trailing text, the nesting limit, and that
 * error sentences carry no part of the input. Results are read through the returned object's bool
 * conversion, operator-> and error(), so each test checks for an error before it uses a value.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace tavelo::json {
namespace {

TEST(Parse, KeepsMembersInOrderWithDuplicates) {
  // The repeated key "b" is kept as its own member rather than merged, so the object holds three
  // members in document order.
  auto v = parse(R"({"b":1,"a":[true,null,-2,1.5,"s"],"b":2})");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_TRUE(v->is_object());
  const auto& members = v->object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  // The second "b" keeps its own value 2, while find below returns the first one's 1.
  EXPECT_EQ(members[2].second.as_uint(), 2u);
  // find gives the first occurrence.
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(v->find("b")->as_uint(), 1u);
  // Key lookup is exact: a key that differs only in case finds nothing and yields nullptr.
  EXPECT_EQ(v->find("B"), nullptr);

  const auto& a = members[1].second.array();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].kind(), Value::Kind::Bool);
  EXPECT_EQ(a[1].kind(), Value::Kind::Null);
  EXPECT_EQ(a[2].kind(), Value::Kind::Int);
  // A negative integer is kind Int, while the non-negative ones above are read back with as_uint.
  EXPECT_EQ(a[2].as_int(), -2);
  EXPECT_EQ(a[3].kind(), Value::Kind::Float);
  EXPECT_EQ(a[4].as_string(), "s");
}

// Each boundary pair shows where an integer kind stops: 18446744073709551615 is the largest uint64
// and one more becomes a float, and INT64_MIN is the lowest int64 with one less becoming a float.
// A fraction or exponent makes a float even when the value is whole, as 1e3 does.
TEST(Parse, NumberKindsAtTheirLimits) {
  struct Case {
    const char* text;
    Value expected;
  };
  const Case cases[] = {
      {"0", Value::make_uint(0)},
      {"18446744073709551615", Value::make_uint(18446744073709551615ull)},
      {"-9223372036854775808", Value::make_int(INT64_MIN)},
      // Past the integer ranges a number is read as a float.
      {"18446744073709551616", Value::make_float(18446744073709551616.0)},
      {"-9223372036854775809", Value::make_float(-9223372036854775809.0)},
      {"1.0", Value::make_float(1.0)},
      {"1e3", Value::make_float(1000.0)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // ASSERT stops at the first text that fails to parse and prints it with the error sentence.
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

TEST(Parse, WhiteSpaceAroundTheDocumentIsAllowed) {
  // Space, carriage return, newline and tab are all accepted before, inside and after the
  // document.
  auto v = parse(" \r\n\t{\"a\" : [ 1 , 2 ] }\n\n ");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->find("a")->array().size(), 2u);
}

TEST(Parse, DecodesEscapesAndKeepsUtf8) {
  // Inside the raw string the escapes reach the parser unexpanded; the second element is a
  // surrogate pair that must combine into one four-byte UTF-8 character, and the third is UTF-8
  // passed through untouched.
  auto v = parse(R"(["\u00e9\n\"\\\/", "\ud83d\ude00", "é€😀"])");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->array()[0].as_string(), "é\n\"\\/");
  EXPECT_EQ(v->array()[1].as_string(), "😀");
  EXPECT_EQ(v->array()[2].as_string(), "é€😀");
}

TEST(Parse, RefusesBadInputWithWhereItWent) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "expected a JSON value, found an empty input"},
      {" \n\t ", "expected a JSON value, found an empty input"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n  ]", "trailing characters at line 2 column 3"},
      {R"("a""b")", "trailing characters at line 1 column 4"},
      {"12abc", "trailing characters at line 1 column 3"},
      {"-1.5e+3,", "trailing characters at line 1 column 8"},
      {"true false", "trailing characters at line 1 column 6"},
      {R"({"a":"}"}})", "trailing characters at line 1 column 10"},
      {"{\"a\":1", "unexpected end of input at line 1 column 7"},
      {"[", "unexpected end of input at line 1 column 2"},
      {"[1,]", "expected value at line 1 column 4"},
      {"nul", "expected value at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` after object key at line 1 column 6"},
      {"{1:2}", "expected a string as object key at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` after array element at line 1 column 4"},
      {"{\"a\":1\n\"b\":2}", "expected `,` or `}` after object member at line 2 column 3"},
      {"\"abc", "unterminated string at line 1 column 5"},
      {"\"a\nb\"", "unescaped control character in a string at line 1 column 3"},
      {R"("\x")", "invalid escape in a string at line 1 column 3"},
      {R"("\u12")", "invalid unicode escape in a string at line 1 column 6"},
      {R"("\ud800")", "unpaired surrogate in a string escape at line 1 column 8"},
      {R"("\udc00")", "unpaired surrogate in a string escape at line 1 column 7"},
      {"-", "invalid number at line 1 column 2"},
      {"01", "trailing characters at line 1 column 2"},
      {"-0 1", "trailing characters at line 1 column 4"},
      {"[0]1", "trailing characters at line 1 column 4"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1] // note", "trailing characters at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {std::string("1\0", 2), "trailing characters at line 1 column 2"},
      {std::string("{\"a\":1} \0{\"b\":2}", 16), "trailing characters at line 1 column 9"},
      {std::string("[1,\0]", 5), "unexpected end of input at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    // ASSERT_FALSE stops at the first text that is wrongly accepted.
    ASSERT_FALSE(v) << "accepted: " << c.text;
    EXPECT_EQ(v.error().message, c.message) << "input: " << c.text;
  }
}

// Only the fixed prefix of the message is compared, since the column differs from case to case.
TEST(Parse, RefusesInvalidUtf8InStringsAndKeys) {
  const std::string cases[] = {
      "\"\x80\"",              // lone continuation byte
      "\"ab\xC0\xAF\"",        // overlong encoding of '/'
      "\"\xED\xA0\x80\"",      // an encoded surrogate
      "\"\xE2\x82\"",          // truncated sequence
      "\"\xF5\x80\x80\x80\"",  // beyond U+10FFFF
      "{\"\xFF\":1}",          // in a key
      "[\"ok\",\"x\xE9y\"]",   // Latin-1 text, not UTF-8
  };
  for (const auto& text : cases) {
    auto v = parse(text);
    ASSERT_FALSE(v) << "accepted invalid UTF-8";
    EXPECT_TRUE(v.error().message.starts_with("invalid UTF-8 in a string at line 1 column "))
        << v.error().message;
  }
}

TEST(Parse, NestingLimit) {
  // Builds depth opening brackets followed by as many closing ones, so max_depth levels sit
  // exactly at the limit and one more must fail.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(max_depth)));
  auto v = parse(nested(max_depth + 1));
  ASSERT_FALSE(v);
  // With max_depth at 128, the 129th opening bracket, at column 129, is the first level past the
  // limit.
  EXPECT_EQ(v.error().message, "nesting deeper than 128 levels at line 1 column 129");

  // A hostile document fails cleanly instead of exhausting the stack.
  auto deep = parse("{\"a\":" + std::string(200000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 128 levels at line 1 column 133");
}

TEST(Parse, ErrorMessageNeverEchoesTheInput) {
  // A secret inside a broken reply must not travel on in the error sentence.
  auto v = parse(R"({"token":"s3cr3t-value" "x"})");
  ASSERT_FALSE(v);
  // The second string after the token makes this a syntax error; only the absence of the token's
  // text is checked, not the exact wording.
  EXPECT_EQ(v.error().message.find("s3cr3t"), std::string::npos) << v.error().message;
}

}  // namespace
}  // namespace tavelo::json

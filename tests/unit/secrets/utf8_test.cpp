#include "secrets/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavelo::storage {
namespace {

TEST(Utf8Test, AcceptsWellFormedText) {
  const std::string valid[] = {
      "",
      "plain ascii token.eyJhbGciOi",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // 2-, 3- and 4-byte sequences
      "\xed\x9f\xbf",                               // U+D7FF, just below the surrogates
      "\xee\x80\x80",                               // U+E000, just above them
      "\xf4\x8f\xbf\xbf",                           // U+10FFFF, the last code point
      std::string("with\0nul", 8),
  };
  for (const auto& text : valid) EXPECT_EQ(validate_utf8(text), std::nullopt) << text;
}

TEST(Utf8Test, FindsTheFirstBadSequenceAndItsLength) {
  struct Case {
    std::string bytes;
    Utf8Error error;
    std::string message;
  };
  const Case cases[] = {
      {"abc\xff", {3, 1}, "invalid utf-8 sequence of 1 bytes from index 3"},
      {"\x80rest", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong NUL
      {"\xe0\x80\x80", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"ok\xed\xa0\x80", {2, 1}, "invalid utf-8 sequence of 1 bytes from index 2"},  // surrogate
      {"\xf4\x90\x80\x80", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},  // >10FFFF
      {"\xf5\x80", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc3x", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xe2\x82x", {1, 2}, "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xc3\xa9\xf0\x9f\x98x", {2, 3}, "invalid utf-8 sequence of 3 bytes from index 2"},
      // The data ends inside a sequence that was fine so far.
      {"ab\xe2\x82", {2, std::nullopt}, "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", {0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
      // A bad byte is reported even when the data also ends early after it.
      {"\xe0\x80", {0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    const auto got = validate_utf8(c.bytes);
    ASSERT_TRUE(got.has_value()) << c.message;
    EXPECT_EQ(*got, c.error) << c.message;
    EXPECT_EQ(describe(*got), c.message);
  }
}

}  // namespace
}  // namespace tavelo::storage

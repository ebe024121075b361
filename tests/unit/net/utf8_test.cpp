#include "net/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelo::net {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";

TEST(LossyUtf8, ValidTextUnchangedInvalidSequencesReplaced) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       std::string("a") + R + "b"},
      {"\xC0\xAF", std::string(R) + R},                  // overlong: each byte replaced
      {"\xED\xA0\x80", std::string(R) + R + R},          // surrogate
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                                   // truncated at the end: one replacement
      {"\xE2\x82"
       "A",
       std::string(R) + "A"},
      {"\xF0\x9F\x98", R},
      {"\x80\x80", std::string(R) + R},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

}  // namespace
}  // namespace tavelo::net

#include "net/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

namespace tavelo::net {
namespace {

std::string decode_in_pieces(const std::vector<std::string>& pieces) {
  Utf8Decoder decoder;
  std::string out;
  for (const auto& p : pieces) decoder.feed(p, out);
  decoder.finish(out);
  return out;
}

// Texts with every kind of sequence: valid characters of each length, invalid lead bytes, broken
// sequences, and sequences cut off at the very end.
const std::string kSamples[] = {
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!",
    "a\xFF"
    "b\xC0\xAF"
    "c",
    "\xED\xA0\x80\xF4\x90\x80\x80",
    "\xE2\x82"
    "A\xF0\x9F\x98"
    "B",
    "\xF0\x9F\x98\x80\xF0\x9F\x98",
    "\x80\xE2\x82\xAC\x80",
};

TEST(Utf8Decoder, EverySplitInTwoGivesTheTextOfTheWhole) {
  for (const auto& sample : kSamples) {
    for (std::size_t cut = 0; cut <= sample.size(); ++cut) {
      EXPECT_EQ(decode_in_pieces({sample.substr(0, cut), sample.substr(cut)}), lossy_utf8(sample))
          << "cut at " << cut;
    }
  }
}

TEST(Utf8Decoder, ByteByByteGivesTheTextOfTheWhole) {
  for (const auto& sample : kSamples) {
    std::vector<std::string> bytes;
    for (char c : sample) bytes.emplace_back(1, c);
    EXPECT_EQ(decode_in_pieces(bytes), lossy_utf8(sample));
  }
}

TEST(Utf8Decoder, HoldsBackOnlyAnUnfinishedCharacter) {
  Utf8Decoder decoder;
  std::string out;
  decoder.feed("ok \xE2\x82", out);
  EXPECT_EQ(out, "ok ");
  EXPECT_EQ(decoder.pending(), 2u);
  decoder.feed("\xAC.", out);
  EXPECT_EQ(out, "ok \xE2\x82\xAC.");
  EXPECT_EQ(decoder.pending(), 0u);
  // Cut off for good: the held bytes become one replacement.
  decoder.feed("\xF0\x9F", out);
  decoder.finish(out);
  EXPECT_EQ(out, std::string("ok \xE2\x82\xAC.") + R);
}

}  // namespace
}  // namespace tavelo::net

// The sign-in token's payload: the strict URL-safe Base64 decoder, the payload record, and the
// refresh rule at its boundary.
#include "account/token.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace tavelo::app {
namespace {

// The unpadded URL-safe encoding, written independently of the decoder under test.
std::string encode(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kDigits[(n >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    for (int s = 18; s >= 6; s -= 6) out += kDigits[(n >> s) & 63];
  }
  return out;
}

std::string token_with_payload_text(std::string_view payload_part) {
  return "eyJhbGciOiJIUzI1NiJ9." + std::string(payload_part) + ".c2lnbmF0dXJl";
}

std::string token_with(std::string_view payload_json) {
  return token_with_payload_text(encode(payload_json));
}

// Cases print as their name in test names and messages.
template <class T>
requires requires(const T& c) { c.name; }
void PrintTo(const T& c, std::ostream* os) { *os << c.name; }

struct Base64Case {
  const char* name;
  std::string text;
  std::optional<std::string> decoded;
};

class Base64Url : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Url, DecodesStrictly) {
  EXPECT_EQ(decode_base64url(GetParam().text), GetParam().decoded) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Token, Base64Url,
    ::testing::Values(Base64Case{"empty", "", std::string()},
                      Base64Case{"full group", "TWFu", std::string("Man")},
                      Base64Case{"two left over", "TWE", std::string("Ma")},
                      Base64Case{"one byte", "TQ", std::string("M")},
                      // 0xFB 0xFF 0xBF encodes with both URL-safe characters.
                      Base64Case{"url-safe characters", "-_-_", std::string("\xfb\xff\xbf")},
                      Base64Case{"standard plus", "+_-_", std::nullopt},
                      Base64Case{"standard slash", "-/-_", std::nullopt},
                      Base64Case{"padding at the end", "TQ==", std::nullopt},
                      Base64Case{"padding of a full group", "TWE=", std::nullopt},
                      Base64Case{"padding in the middle", "TW=u", std::nullopt},
                      Base64Case{"space", "TW Fu", std::nullopt},
                      Base64Case{"newline", "TWFu\n", std::nullopt},
                      Base64Case{"single character in the last group", "TWFuT", std::nullopt},
                      Base64Case{"single character alone", "T", std::nullopt},
                      // "TR" and "TX" carry set bits below the one byte they encode.
                      Base64Case{"leftover bits after one byte", "TR", std::nullopt},
                      Base64Case{"leftover bits after two bytes", "TWF", std::nullopt},
                      Base64Case{"non-ASCII byte", "TW\xc3\xa9u", std::nullopt},
                      Base64Case{"NUL byte", std::string("TW\0u", 4), std::nullopt}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(Token, EncoderAndDecoderAgreeOnEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(decode_base64url(encode(bytes)), bytes) << "length " << i;
    bytes += static_cast<char>(i * 37 + 200);
  }
}

struct PayloadCase {
  const char* name;
  std::string token;
  std::optional<std::int64_t> exp;  // none: the payload cannot be read
  std::optional<std::string> user_id = std::nullopt;
};

class Payload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Payload, ReadsOnlyWellFormedPayloads) {
  const auto& c = GetParam();
  auto payload = decode_jwt_payload(c.token);
  ASSERT_EQ(payload.has_value(), c.exp.has_value()) << c.name;
  if (payload) {
    EXPECT_EQ(payload->exp, *c.exp);
    EXPECT_EQ(payload->user_id, c.user_id);
  }
}

const std::string kGood = encode(R"({"exp":1700000000})");

INSTANTIATE_TEST_SUITE_P(
    Token, Payload,
    ::testing::Values(
        PayloadCase{"plain", token_with(R"({"exp":1700000000})"), 1700000000},
        PayloadCase{"user id and other claims",
                    token_with(R"({"sub":"x","userId":"u-1","iat":5,"exp":42})"), 42, "u-1"},
        PayloadCase{"user id null", token_with(R"({"exp":42,"userId":null})"), 42},
        PayloadCase{"negative exp", token_with(R"({"exp":-5})"), -5},
        PayloadCase{"largest exp", token_with(R"({"exp":9223372036854775807})"),
                    std::numeric_limits<std::int64_t>::max()},
        PayloadCase{"array form", token_with(R"([42,"u-2"])"), 42, "u-2"},
        PayloadCase{"white space after the value", token_with("{\"exp\":42} \n"), 42},
        PayloadCase{"signature and header not looked at", "!!." + kGood + ".", 1700000000},
        PayloadCase{"two parts", "eyJhbGciOiJIUzI1NiJ9." + kGood, std::nullopt},
        PayloadCase{"four parts", token_with(R"({"exp":42})") + ".x", std::nullopt},
        PayloadCase{"one part", kGood, std::nullopt}, PayloadCase{"empty token", "", std::nullopt},
        PayloadCase{"empty payload part", "a..b", std::nullopt},
        PayloadCase{"padded payload", token_with_payload_text(encode(R"({"exp":42})") + "="),
                    std::nullopt},
        // {"exp":42,"n":"~~~"} and {"exp":42,"n":"?>?"}: their encodings need "-" and "_";
        // the standard alphabet's "+" and "/" carry the same bits and are refused.
        PayloadCase{"minus in payload", token_with_payload_text("eyJleHAiOjQyLCJuIjoifn5-In0"), 42},
        PayloadCase{"underscore in payload", token_with_payload_text("eyJleHAiOjQyLCJuIjoiPz4_In0"),
                    42},
        PayloadCase{"plus in payload", token_with_payload_text("eyJleHAiOjQyLCJuIjoifn5+In0"),
                    std::nullopt},
        PayloadCase{"slash in payload", token_with_payload_text("eyJleHAiOjQyLCJuIjoiPz4/In0"),
                    std::nullopt},
        // {"exp":42} is "eyJleHAiOjQyfQ"; "R" in place of the last "Q" decodes to the same bytes
        // with a leftover bit set.
        PayloadCase{"leftover bits", token_with_payload_text("eyJleHAiOjQyfR"), std::nullopt},
        PayloadCase{"exp as fraction", token_with(R"({"exp":1700000000.0})"), std::nullopt},
        PayloadCase{"exp with exponent", token_with(R"({"exp":1.7e9})"), std::nullopt},
        PayloadCase{"exp as text", token_with(R"({"exp":"1700000000"})"), std::nullopt},
        PayloadCase{"exp null", token_with(R"({"exp":null})"), std::nullopt},
        PayloadCase{"exp missing", token_with(R"({"userId":"u"})"), std::nullopt},
        PayloadCase{"exp beyond 64 bits", token_with(R"({"exp":9223372036854775808})"),
                    std::nullopt},
        PayloadCase{"numeric user id", token_with(R"({"exp":42,"userId":7})"), std::nullopt},
        PayloadCase{"exp twice", token_with(R"({"exp":42,"exp":43})"), std::nullopt},
        PayloadCase{"text after the value", token_with(R"({"exp":42}x)"), std::nullopt},
        PayloadCase{"array of one", token_with("[42]"), std::nullopt},
        PayloadCase{"array of three", token_with(R"([42,null,1])"), std::nullopt},
        PayloadCase{"not UTF-8", token_with("{\"exp\":42,\"n\":\"\xff\"}"), std::nullopt},
        PayloadCase{"not JSON", token_with("exp=42"), std::nullopt}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

struct RefreshCase {
  const char* name;
  std::int64_t exp_minus_now;
  bool due;
};

class RefreshRule : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(RefreshRule, DueAtThreeHundredSecondsOrLess) {
  constexpr std::int64_t now = 1'800'000'000;
  const auto token = token_with(fmt::format(R"({{"exp":{}}})", now + GetParam().exp_minus_now));
  EXPECT_EQ(token_needs_refresh(token, kRefreshThresholdSecs, now), GetParam().due)
      << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Token, RefreshRule,
    ::testing::Values(RefreshCase{"an hour left", 3600, false}, RefreshCase{"301 left", 301, false},
                      RefreshCase{"300 left", 300, true}, RefreshCase{"299 left", 299, true},
                      RefreshCase{"expiring now", 0, true}, RefreshCase{"expired", -10, true}));

TEST(Token, UnreadableTokenIsDueWhateverTheThreshold) {
  EXPECT_TRUE(token_needs_refresh("not-a-token", std::numeric_limits<std::int64_t>::min(), 0));
  EXPECT_TRUE(token_needs_refresh(token_with_payload_text("e30"), -1'000'000, 0));  // {}
}

TEST(Token, SecondsLeftDoesNotOverflow) {
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(seconds_left(JwtPayload{min, std::nullopt}, 1), min);
  EXPECT_EQ(seconds_left(JwtPayload{max, std::nullopt}, -1), max);
  EXPECT_EQ(seconds_left(JwtPayload{100, std::nullopt}, 160), -60);
  // A token that expires at the very start of time is due; one at its end is not.
  EXPECT_TRUE(token_needs_refresh(token_with(fmt::format(R"({{"exp":{}}})", min)), 300, 1));
  EXPECT_FALSE(token_needs_refresh(token_with(fmt::format(R"({{"exp":{}}})", max)), 300, -1));
}

TEST(Token, NowIsWholeSecondsOfTheSystemClock) {
  using namespace std::chrono;
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto now = unix_now();
  const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tavelo::app

// The sign-in token: the strict URL-safe Base64 of its payload, the payload's decoding, the
// expiry and the refresh rule.
//
// Input: the whole input is read as a token; it is also taken as the bytes of a payload and
// wrapped into a token of three parts, and the input's first 8 bytes are a clock reading.
//
// Properties:
//  - a text that decodes as Base64url is the one encoding of its bytes (encoding them again gives
//    the same text), and any bytes encoded decode back to themselves;
//  - a token yields a payload only when it has exactly three parts; the wrapped payload yields
//    exactly what the payload's bytes decode to when they are UTF-8, and nothing otherwise;
//  - a payload written again and wrapped reads back as the same payload;
//  - the refresh is due exactly when the payload is unreadable or at most 300 s remain, counted
//    without overflow (the time left held at the ends of the 64-bit range).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "account/token.hpp"
#include "check.hpp"
#include "json/json.hpp"
#include "secrets/utf8.hpp"

namespace {

using namespace tavelo;

std::string encode_base64url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint32_t(std::uint8_t(bytes[i + 2]));
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
  }
  return out;
}

bool same(const std::optional<app::JwtPayload>& a, const std::optional<app::JwtPayload>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->exp == b->exp && a->user_id == b->user_id);
}

// exp - now held at the ends of the range, worked out without the subtraction overflowing.
std::int64_t expected_left(std::int64_t exp, std::int64_t now) {
  using L = std::numeric_limits<std::int64_t>;
  if (now > 0 && exp < L::min() + now) return L::min();
  if (now < 0 && exp > L::max() + now) return L::max();
  return exp - now;
}

void check_refresh(std::string_view token, const std::optional<app::JwtPayload>& payload,
                   std::int64_t now) {
  const bool due = app::token_needs_refresh(token, app::kRefreshThresholdSecs, now);
  if (!payload) {
    FUZZ_CHECK(due);
    return;
  }
  const std::int64_t left = app::seconds_left(*payload, now);
  FUZZ_CHECK(left == expected_left(payload->exp, now));
  FUZZ_CHECK(due == (left <= app::kRefreshThresholdSecs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tavelo::fuzz::text_of(data, size);
  std::int64_t now = 1'700'000'000;
  if (size >= 8) std::memcpy(&now, data, 8);

  // Base64url, both ways.
  if (auto bytes = app::decode_base64url(input)) {
    FUZZ_CHECK(encode_base64url(*bytes) == input, std::string(input));
  }
  const std::string encoded = encode_base64url(input);
  auto back = app::decode_base64url(encoded);
  FUZZ_CHECK(back && *back == input, encoded);

  // The input as a token.
  const auto payload = app::decode_jwt_payload(input);
  if (payload) FUZZ_CHECK(std::count(input.begin(), input.end(), '.') == 2);
  check_refresh(input, payload, now);

  // The input as the payload of a token.
  const std::string wrapped = "eyJhbGciOiJIUzI1NiJ9." + encoded + ".c2lnbmF0dXJl";
  const auto inner = app::decode_jwt_payload(wrapped);
  std::optional<app::JwtPayload> direct;
  if (!storage::validate_utf8(input)) {
    if (auto d = json::decode_document<app::JwtPayload>(input)) direct = std::move(*d);
  }
  FUZZ_CHECK(same(inner, direct), wrapped);
  check_refresh(wrapped, inner, now);

  for (const auto& p : {payload, inner}) {
    if (!p) continue;
    const std::string rewritten = "a." + encode_base64url(json::dump(json::to_json(*p))) + ".b";
    FUZZ_CHECK(same(app::decode_jwt_payload(rewritten), p), rewritten);
  }
  return 0;
}

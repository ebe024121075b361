/*
 * Reads the expiry of a sign-in token without checking its signature. The token is split on dots,
 * its middle part is decoded from strict URL-safe Base64, checked as UTF-8 and parsed as a
 * JwtPayload. The expiry is then compared with the current time.
 */
#include "account/token.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "secrets/utf8.hpp"

namespace tavelo::app {
namespace {

// Builds a 256-entry table from byte to 6-bit value at compile time; any byte outside the URL-safe
// alphabet, '=' and white space included, stays -1.
constexpr std::array<signed char, 256> make_alphabet() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<signed char>(i);
    table['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<signed char>(52 + i);
  table['-'] = 62;
  table['_'] = 63;
  return table;
}

constexpr auto kAlphabet = make_alphabet();

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  // One leftover character gives only 6 bits, too few for a byte, so lengths such as 5 or 9 are
  // refused.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  // This reserves three bytes per four characters plus two; for 6 characters it reserves 5, and 4
  // bytes are produced.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;  // bits held in `bits`
  for (char c : text) {
    // The cast comes first so that bytes above 127 index the table's upper half, not a negative
    // slot.
    const int v = kAlphabet[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // held never exceeds 13, so the bits that leave the top of the 32-bit word are never ones
    // still needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // A last group of two or three characters leaves 4 or 2 bits that must be zero, so that every
  // byte string has exactly one encoding.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<JwtPayload> decode_jwt_payload(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    // With no dot left, npos as the length takes the rest of the token, so an empty last part
    // still counts as a part.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A token of two or four parts is refused; only the middle part is read.
  if (parts.size() != 3) return std::nullopt;

  auto bytes = decode_base64url(parts[1]);
  if (!bytes) return std::nullopt;
  if (storage::validate_utf8(*bytes)) return std::nullopt;
  auto payload = json::decode_document<JwtPayload>(*bytes);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t seconds_left(const JwtPayload& payload, std::int64_t now) {
  std::int64_t left = 0;
  // The builtin reports overflow instead of wrapping; the result is then held at the end of the
  // range that exp's sign points to.
  if (__builtin_sub_overflow(payload.exp, now, &left)) {
    return payload.exp < 0 ? std::numeric_limits<std::int64_t>::min()
                           : std::numeric_limits<std::int64_t>::max();
  }
  return left;
}

bool token_needs_refresh(std::string_view token, std::int64_t threshold_secs, std::int64_t now) {
  auto payload = decode_jwt_payload(token);
  // An unreadable token counts as due, so it is refreshed rather than kept.
  if (!payload) return true;
  // For example, exp 1000 and now 700 leave 300, which equals the 300 threshold, so a refresh is
  // due.
  return seconds_left(*payload, now) <= threshold_secs;
}

bool token_needs_refresh(std::string_view token, std::int64_t threshold_secs) {
  return token_needs_refresh(token, threshold_secs, unix_now());
}

}  // namespace tavelo::app

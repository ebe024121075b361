#pragma once
// The sign-in token's payload: the expiry read from it (the signature is not checked; the backend
// service does that) and the rule that says when the token is due for a refresh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tavelo::app {

struct JwtPayload {
  std::int64_t exp = 0;                // seconds since the Unix epoch
  std::optional<std::string> user_id;  // decoded, not used
};

// A refresh is due when this many seconds or fewer remain.
inline constexpr std::int64_t kRefreshThresholdSecs = 300;

// URL-safe Base64 without padding, strictly: only A-Z a-z 0-9 - _, no "=", no white space, no
// length that leaves one character in the last group, no set bits left over in the last
// character. None when the text breaks any of these rules.
std::optional<std::string> decode_base64url(std::string_view text);

// The payload of a three-part token, or none when it cannot be read.
std::optional<JwtPayload> decode_jwt_payload(std::string_view token);

// Now, in whole seconds since the Unix epoch (UTC).
std::int64_t unix_now();

// exp minus now, held at the ends of the 64-bit range instead of overflowing.
std::int64_t seconds_left(const JwtPayload& payload, std::int64_t now);

// True when the payload cannot be read or at most `threshold_secs` remain before expiry.
bool token_needs_refresh(std::string_view token, std::int64_t threshold_secs);
bool token_needs_refresh(std::string_view token, std::int64_t threshold_secs, std::int64_t now);

}  // namespace tavelo::app

namespace tavelo::json {

template <>
struct Record<app::JwtPayload> {
  static constexpr std::string_view name = "JwtPayload";
  static constexpr auto fields = std::make_tuple(field("exp", &app::JwtPayload::exp),
                                                 field("userId", &app::JwtPayload::user_id));
  static constexpr bool accepts_array = true;
};

}  // namespace tavelo::json

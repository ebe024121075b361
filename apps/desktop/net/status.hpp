#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavelo::net {

// The registered reason phrase of an HTTP status code, if it has one.
std::optional<std::string_view> reason_phrase(int code);

// "404 Not Found"; "599 <unknown status code>" for a code without a registered phrase.
std::string status_text(int code);

// 200 to 299 inclusive.
constexpr bool is_success(int code) { return code >= 200 && code <= 299; }

}  // namespace tavelo::net

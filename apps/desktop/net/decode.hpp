#pragma once
// Decoding a reply body into a record by the strict JSON rules, with the client's error text.

#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "net/http.hpp"

namespace tavelo::net {

// One JSON document (white space around it allowed) decoded into T; a failure is a Decode error
// "error decoding response body: {reader's message}".
template <class T>
std::expected<T, HttpError> decode_json(std::string_view text) {
  auto decoded = json::decode_document<T>(text);
  if (!decoded) return std::unexpected(decoding_error(decoded.error().message));
  return std::move(*decoded);
}

// The member `key` of a reply that is read member by member rather than as a record: none when
// the value is not an object or has no such key. A key that is read and given twice is a Decode
// error "error decoding response body: duplicate field `{key}`", as for records.
inline std::expected<const json::Value*, HttpError> unique_member(const json::Value& value,
                                                                  std::string_view key) {
  if (!value.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [k, v] : value.object()) {
    if (k != key) continue;
    if (found != nullptr) {
      return std::unexpected(decoding_error("duplicate field `" + std::string(key) + "`"));
    }
    found = &v;
  }
  return found;
}

}  // namespace tavelo::net

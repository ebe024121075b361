#pragma once
// Decoding a reply body into a record by the strict JSON rules, with the client's error text.

#include <expected>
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

}  // namespace tavelo::net

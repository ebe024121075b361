#pragma once

#include <cstddef>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace tavelo::json {

// Arrays and objects may nest this deep; deeper input is refused so that no later recursive walk
// of a hostile document can exhaust the stack.
inline constexpr std::size_t max_depth = 128;

// Parses exactly one JSON document. White space around it is allowed; anything else after it, an
// empty input, invalid UTF-8 and any syntax error fail with one sentence that ends with the line
// and column, e.g. "trailing characters at line 1 column 5".
Result<Value> parse(std::string_view text);

}  // namespace tavelo::json

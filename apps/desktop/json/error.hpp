#pragma once

#include <expected>
#include <string>

namespace tavelo::json {

// A reading or decoding failure. `message` is the sentence shown to the user as it stands, for
// example "missing field `title`".
struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tavelo::json

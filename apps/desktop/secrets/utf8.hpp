#pragma once
// UTF-8 validation of stored item data, with a message that says where the data goes wrong.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::storage {

struct Utf8Error {
  std::size_t valid_up_to = 0;           // bytes before the first bad sequence
  std::optional<std::size_t> error_len;  // length of the bad sequence; none when the data
                                         // ends in the middle of a sequence
  bool operator==(const Utf8Error&) const = default;
};

// The first place where `bytes` is not well-formed UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included), or none when all of it is.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

// "invalid utf-8 sequence of 1 bytes from index 3" or "incomplete utf-8 byte sequence from
// index 5".
std::string describe(const Utf8Error& error);

}  // namespace tavelo::storage

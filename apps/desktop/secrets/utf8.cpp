#include "secrets/utf8.hpp"

#include <fmt/format.h>

namespace tavelo::storage {
namespace {

bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Length of the sequence that a lead byte starts; 0 for a byte that cannot start one.
std::size_t sequence_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// The second byte's range depends on the lead, which rules out overlong forms, surrogates and
// code points past U+10FFFF.
bool valid_second(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xe0:
      return second >= 0xa0 && second <= 0xbf;
    case 0xed:
      return second >= 0x80 && second <= 0x9f;
    case 0xf0:
      return second >= 0x90 && second <= 0xbf;
    case 0xf4:
      return second >= 0x80 && second <= 0x8f;
    default:
      return continuation(second);
  }
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    const std::size_t width = sequence_width(lead);
    if (width == 1) {
      ++i;
      continue;
    }
    if (width == 0) return Utf8Error{i, 1};
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const bool ok = k == 1 ? valid_second(lead, at(i + k)) : continuation(at(i + k));
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                       error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

}  // namespace tavelo::storage

#include "net/utf8.hpp"

namespace tavelo::net {

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which excludes overlong
    // forms, surrogates and code points above U+10FFFF).
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.append(replacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t taken = 0;
    while (taken < need && j < n) {
      unsigned char b = p[j];
      unsigned char min = taken == 0 ? lo : 0x80;
      unsigned char max = taken == 0 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++j;
      ++taken;
    }
    if (taken == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(replacement);  // one replacement for the valid prefix that broke off
    }
    i = j;
  }
  return out;
}

}  // namespace tavelo::net

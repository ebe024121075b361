/*
 * Writes text for a console line, with control characters and malformed UTF-8 turned into visible
 * escapes. The text is walked once, byte by byte. ASCII bytes are checked directly. A byte of 0x80
 * or above is checked by sequence_length, which decides whether a well-formed multi-byte character
 * starts there. Inside that character, is_c1 picks out the C1 controls, and append_control writes
 * every control as an escape. needs_escaping applies the same rules without writing anything, so
 * printable can return the input as it is.
 */
#include "diag/printable.hpp"

#include <fmt/format.h>

namespace tavelo::diag {
namespace {

// Length of the well-formed UTF-8 sequence at `i` (overlong forms, surrogates and values above
// U+10FFFF are not), or 0.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  std::size_t length = 0;
  // These bounds limit the first continuation byte. They narrow for E0 and F0 to refuse overlong
  // forms, for ED to refuse the surrogates, and for F4 to refuse values above U+10FFFF. For
  // example, ED A0 80 would be U+D800; A0 is above 9F, so the result is 0.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, so each of its bytes is later
  // escaped on its own.
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return length;
}

bool is_c1(std::string_view text, std::size_t i, std::size_t length) {
  return length == 2 && static_cast<unsigned char>(text[i]) == 0xc2 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

void append_control(std::string& out, unsigned code) {
  switch (code) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", code);
      break;
  }
}

// Appends the text escaped; with `in_quotes`, quotes and backslashes are escaped too.
void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) {
        append_control(out, byte);
      } else {
        if (in_quotes && (byte == '"' || byte == '\\')) out += '\\';
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(text, i);
    if (length == 0) {
      // Only the lead byte is consumed, so the bytes after it are examined again. "\xC3(" becomes
      // \x{c3} followed by "(".
      out += fmt::format("\\x{{{:x}}}", byte);
      ++i;
    } else if (is_c1(text, i, length)) {
      append_control(out, static_cast<unsigned char>(text[i + 1]));
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

}  // namespace

bool needs_escaping(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7f) return true;
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(text, i);
    if (length == 0 || is_c1(text, i, length)) return true;
    i += length;
  }
  return false;
}

std::string printable(std::string_view text) {
  // This shortcut holds only while needs_escaping classifies every byte exactly as append_escaped
  // does, apart from quotes and backslashes, which printable leaves alone.
  if (!needs_escaping(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  append_escaped(out, text, false);
  return out;
}

// This has no shortcut through needs_escaping, because quotes and backslashes must be escaped even
// in otherwise plain text.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

}  // namespace tavelo::diag

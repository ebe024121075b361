/*
 * Percent-encodes text byte by byte into one path segment, and strips a URL down to a displayable
 * form by dropping its query, fragment and the user information before the authority's last '@'.
 */
#include "net/url.hpp"

namespace tavelo::net {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c is unsigned, so each half indexes 0..15: byte 0xC3 gives "%C3", a space gives "%20".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string url_for_display(std::string_view url) {
  // Cut first, so an '@' or '/' in the query or fragment is not taken as part of the authority.
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);

  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find('/', authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  auto authority = url.substr(authority_start, authority_end - authority_start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);

  std::string out(url.substr(0, authority_start));
  out.append(authority.substr(at + 1));
  out.append(url.substr(authority_end));
  return out;
}

}  // namespace tavelo::net

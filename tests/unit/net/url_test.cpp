/*
 * Table tests for encode_path_segment and url_for_display: each case is an input and the exact
 * expected output, and the input is streamed into the failure message to name the failing row.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavelo::net {
namespace {

TEST(EncodePathSegment, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only letters, digits and -._~ pass through, and ".." stays as it is. Every other byte becomes
  // %XX in uppercase hex, including '/', space, '+', reserved marks, non-ASCII and NUL. "%2F"
  // gives "%252F" because the percent sign itself is encoded, so already-encoded input is encoded
  // again.
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"-._~", "-._~"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"..", ".."},
      {"a b+c", "a%20b%2Bc"},
      {"%2F", "%252F"},
      {"!*'();:@&=$,[]", "%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%5B%5D"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(UrlForDisplay, DropsCredentialsQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  };
  // User info is dropped only when the @ stands before the path, as the a@b row shows. Query and
  // fragment are cut even with no path, and text that is no URL still loses everything from the
  // '?'.
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/health", "http://127.0.0.1:8080/api/health"},
      {"https://host/api/sessions?limit=10&offset=0", "https://host/api/sessions"},
      {"https://user:pw@host/p#frag", "https://host/p"},
      {"https://user@host", "https://host"},
      {"https://host/a@b", "https://host/a@b"},  // an @ in the path is not user info
      {"http://u:p@host?x=1", "http://host"},
      {"not a url?key=1", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_display(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavelo::net

#pragma once

#include <string>
#include <string_view>

namespace tavelo::net {

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~), so that the
// result is always exactly one path segment: "/" and "?" are encoded too.
std::string encode_path_segment(std::string_view text);

// The URL as error texts may show it: without user name and password, query and fragment,
// which can carry credentials.
std::string url_for_display(std::string_view url);

}  // namespace tavelo::net

#pragma once

#include <string>
#include <string_view>

namespace tavelo::net {

// The bytes as UTF-8 text: each maximal invalid subsequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace tavelo::net

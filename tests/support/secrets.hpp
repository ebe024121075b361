#pragma once
// The check that ends every test that handles tokens, codes or keys: none of them, and no
// stretch of ten characters of one, may be in what the test printed.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavelo::testing {

inline void expect_no_secret_in(const std::string& console_text,
                                const std::vector<std::string>& secrets) {
  constexpr std::size_t kStretch = 10;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    if (s.size() <= kStretch) {
      EXPECT_EQ(console_text.find(s), std::string::npos) << "a secret reached the console: " << s;
      continue;
    }
    for (std::size_t at = 0; at + kStretch <= s.size(); ++at) {
      const auto piece = std::string_view(s).substr(at, kStretch);
      if (console_text.find(piece) != std::string::npos) {
        ADD_FAILURE() << "part of a secret reached the console: " << piece;
        break;
      }
    }
  }
}

}  // namespace tavelo::testing

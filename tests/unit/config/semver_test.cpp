/*
 * Checks SemVer::parse on strict major.minor.patch text with an optional pre-release after "-" and
 * build metadata after "+", and the round trip through to_string. Missing or extra parts, leading
 * zeros, non-digits, empty identifiers, a leading "-" and a trailing space are all refused.
 */
#include <gtest/gtest.h>

#include "config/context.hpp"

namespace tavelo::config {
namespace {

TEST(SemVer, ParsesStrictVersions) {
  auto v = SemVer::parse("1.0.2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 2u);
  EXPECT_TRUE(v->pre_release.empty());
  EXPECT_TRUE(v->build.empty());
  EXPECT_EQ(v->to_string(), "1.0.2");

  auto full = SemVer::parse("2.10.0-beta.1+exp.sha.5114f85");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre_release, "beta.1");
  EXPECT_EQ(full->build, "exp.sha.5114f85");
  EXPECT_EQ(full->to_string(), "2.10.0-beta.1+exp.sha.5114f85");
}

TEST(SemVer, RefusesMalformedVersions) {
  for (std::string_view text : {"", "1", "1.0", "1.0.2.3", "01.0.2", "1.0.x", "1..2", "1.0.2-",
                                "1.0.2+", "1.0.2-a..b", "-1.0.2", "1.0.2 "}) {
    EXPECT_FALSE(SemVer::parse(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace tavelo::config

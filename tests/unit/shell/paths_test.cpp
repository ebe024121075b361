/*
 * Checks the path helpers on plain strings: normalize folds ".", ".." and repeated slashes,
 * basename, dirname and extname return an empty optional where a path has no such part, and join
 * and resolve combine parts with the same folding.
 */
#include "shell/paths.hpp"

#include <gtest/gtest.h>

namespace tavelo::shell::paths {
namespace {

TEST(Paths, Normalize) {
  struct Case {
    std::string_view in, out;
  };
  // A ".." above the root is dropped, while a relative path keeps its leading ".." parts; an empty
  // result becomes ".".
  const Case cases[] = {
      {"/a/b/../c", "/a/c"}, {"a/./b//c/", "a/b/c"}, {"/..", "/"},       {"/../a", "/a"},
      {"../a/../../b", "../../b"}, {"", "."},        {".", "."},         {"a/..", "."},
      {"/", "/"},             {"//a//", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

TEST(Paths, BasenameDirnameExtname) {
  EXPECT_EQ(*basename("/home/user/notes.txt"), "notes.txt");
  EXPECT_EQ(*basename("/home/user/notes.txt", ".txt"), "notes");
  EXPECT_EQ(*basename("/home/user/"), "user");
  EXPECT_EQ(*basename(".txt", ".txt"), ".txt");  // the whole name is not an extension
  EXPECT_FALSE(basename("/").has_value());
  EXPECT_FALSE(basename("").has_value());

  EXPECT_EQ(*dirname("/home/user/notes.txt"), "/home/user");
  EXPECT_EQ(*dirname("/notes.txt"), "/");
  EXPECT_EQ(*dirname("notes.txt"), ".");
  EXPECT_EQ(*dirname("a//b/"), "a");
  EXPECT_FALSE(dirname("/").has_value());

  // Only the last suffix counts, and a leading or trailing dot gives no extension.
  EXPECT_EQ(*extname("/a/b.tar.gz"), "gz");
  EXPECT_FALSE(extname("/a/.bashrc").has_value());
  EXPECT_FALSE(extname("/a/README").has_value());
  EXPECT_FALSE(extname("/a/name.").has_value());
}

TEST(Paths, JoinAndResolve) {
  EXPECT_EQ(join({"a", "b", "../c"}), "a/c");
  EXPECT_EQ(join({"/a", "/b", "c"}), "/b/c");  // an absolute part starts over
  EXPECT_EQ(join({"", "a"}), "a");
  EXPECT_EQ(resolve("/work", {"x", "../y"}), "/work/y");
  // An absolute part replaces the base, as in join.
  EXPECT_EQ(resolve("/work", {"/etc", "hosts"}), "/etc/hosts");
  EXPECT_EQ(resolve("/work", {}), "/work");
  EXPECT_TRUE(is_absolute("/x"));
  EXPECT_FALSE(is_absolute("x/y"));
}

}  // namespace
}  // namespace tavelo::shell::paths

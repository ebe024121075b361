/*
 * Checks the two text forms of StorageError. The display form is also what to_string and fmt
 * formatting produce. The debug form wraps the message in the variant's name and a quoted, escaped
 * string. It also checks that errors are equal only when both kind and message match, and that
 * missing_item builds a NotFound error.
 */
#include "secrets/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tavelo::storage {
namespace {

// One row per error: the human text with its kind prefix, and the variant name with the quoted
// payload.
struct FormCase {
  StorageError error;
  std::string display;
  std::string debug;
};

// The io case shows both forms built from a std::error_code: display appends the OS code in
// parentheses, and debug nests it as an Os record. The other variant adds no prefix, and an empty
// message keeps its prefix and trailing space.
TEST(StorageErrorTest, DisplayAndDebugFormsOfEveryVariant) {
  const std::error_code enoent(ENOENT, std::generic_category());
  const FormCase cases[] = {
      {StorageError::database("db down"), "Database error: db down", R"(Database("db down"))"},
      {StorageError::keychain("secret_password_clear_sync failed: locked"),
       "Keychain error: secret_password_clear_sync failed: locked",
       R"(Keychain("secret_password_clear_sync failed: locked"))"},
      {StorageError::encryption("bad key"), "Encryption error: bad key",
       R"(Encryption("bad key"))"},
      {StorageError::missing_item("auth-token"), "Not found: auth-token not found in keychain",
       R"(NotFound("auth-token not found in keychain"))"},
      {StorageError::io(enoent), "IO error: No such file or directory (os error 2)",
       R"(Io(Os { code: 2, message: "No such file or directory" }))"},
      {StorageError::other("plain words"), "plain words", R"(Other("plain words"))"},
      {StorageError::keychain(""), "Keychain error: ", R"(Keychain(""))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display(c.error), c.display);
    EXPECT_EQ(to_string(c.error), c.display);
    // Formatting with fmt must give the same text as display, so an error can be embedded in a
    // larger message.
    EXPECT_EQ(fmt::format("Failed to save new token: {}", c.error),
              "Failed to save new token: " + c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

TEST(StorageErrorTest, DebugFormEscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {R"(say "hi")", R"(Keychain("say \"hi\""))"},
      {R"(C:\path)", R"(Keychain("C:\\path"))"},
      {"line1\nline2\r\tend", R"(Keychain("line1\nline2\r\tend"))"},
      {std::string("nul\0byte", 8), R"(Keychain("nul\0byte"))"},
      {"bell\x07 esc\x1b del\x7f", R"(Keychain("bell\u{7} esc\u{1b} del\u{7f}"))"},
      // U+0085 (next line) is a control character too; U+00E9 and U+20AC are not.
      {"c1\xc2\x85 \xc3\xa9 \xe2\x82\xac", "Keychain(\"c1\\u{85} \xc3\xa9 \xe2\x82\xac\")"},
      {"it's", R"(Keychain("it's"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug(StorageError::keychain(c.message)), c.debug) << c.message;
  }
}

TEST(StorageErrorTest, VariantsCompareByKindAndContent) {
  EXPECT_EQ(StorageError::keychain("x"), StorageError::keychain("x"));
  // Same message but different kind is enough to make them unequal.
  EXPECT_NE(StorageError::keychain("x"), StorageError::not_found("x"));
  EXPECT_NE(StorageError::keychain("x"), StorageError::keychain("y"));
  EXPECT_EQ(StorageError::missing_item("openai-api-key").kind(), StorageError::Kind::NotFound);
}

}  // namespace
}  // namespace tavelo::storage

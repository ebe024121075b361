#pragma once
// The error type of the storage module.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>

namespace tavelo::storage {

class StorageError {
 public:
  // Variants in declaration order. Only Keychain and NotFound are produced by the stores; the
  // others exist so that every storage failure has a kind of its own.
  enum class Kind { Database, Keychain, Encryption, NotFound, Io, Other };

  static StorageError database(std::string message) { return {Kind::Database, std::move(message)}; }
  static StorageError keychain(std::string message) { return {Kind::Keychain, std::move(message)}; }
  static StorageError encryption(std::string message) {
    return {Kind::Encryption, std::move(message)};
  }
  static StorageError not_found(std::string message) {
    return {Kind::NotFound, std::move(message)};
  }
  static StorageError io(std::error_code error) { return StorageError(error); }
  static StorageError other(std::string message) { return {Kind::Other, std::move(message)}; }

  // The error for an item that does not exist, e.g. "auth-token not found in keychain".
  static StorageError missing_item(std::string_view account);

  Kind kind() const { return kind_; }
  // The carried message; empty for Io, which carries an OS error instead.
  const std::string& message() const { return message_; }
  std::error_code io_error() const { return io_; }

  bool operator==(const StorageError&) const = default;

 private:
  StorageError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit StorageError(std::error_code error) : kind_(Kind::Io), io_(error) {}

  Kind kind_;
  std::string message_;
  std::error_code io_;
};

// "Database", "Keychain", ...: the variant's name as it appears in the debug form.
std::string_view kind_name(StorageError::Kind kind);

// The user-facing text: "Keychain error: {}", "Not found: {}", ... and the bare message for Other.
std::string display(const StorageError& error);
inline std::string to_string(const StorageError& error) { return display(error); }

// The diagnostic form used in console lines: the variant's name and its content in parentheses,
// a message as a quoted, escaped text, e.g. NotFound("auth-token not found in keychain").
std::string debug(const StorageError& error);

}  // namespace tavelo::storage

// `{}` formats a StorageError as its display text.
template <>
struct fmt::formatter<tavelo::storage::StorageError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tavelo::storage::StorageError& error, FormatContext& ctx) const {
    const std::string text = tavelo::storage::display(error);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

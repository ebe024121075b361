#pragma once
// The three operations on the platform's secret store that the keychain accessor is built on.
// Each item is found by its service and account; its data is bytes (the stores hand back text
// only when those bytes are UTF-8).

#include <expected>
#include <string>
#include <string_view>

#include "secrets/error.hpp"

namespace tavelo::storage {

class PasswordStore {
 public:
  virtual ~PasswordStore() = default;

  // The item's data as text; NotFound("{account} not found in keychain") when there is no item,
  // Keychain for every other failure, data that is not UTF-8 included.
  virtual std::expected<std::string, StorageError> get_password(std::string_view service,
                                                                std::string_view account) = 0;

  // Replaces the item: deletes any existing one (ignoring the outcome) and adds a new one, so a
  // failed add leaves no item behind.
  virtual std::expected<void, StorageError> set_password(std::string_view service,
                                                         std::string_view account,
                                                         std::string_view password) = 0;

  // NotFound when there is no item, Keychain for every other failure.
  virtual std::expected<void, StorageError> delete_password(std::string_view service,
                                                            std::string_view account) = 0;
};

// The stored bytes as text, or Keychain("Invalid UTF-8 in keychain item: ...").
std::expected<std::string, StorageError> item_text(std::string bytes);

}  // namespace tavelo::storage

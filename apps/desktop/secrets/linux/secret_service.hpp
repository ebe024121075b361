#pragma once
// The password store on the freedesktop Secret Service (GNOME Keyring, KWallet), through
// libsecret. Items live in the default collection and are found by the attributes "service" and
// "account" alone, so items that another client wrote under the same pair are found too.

#include "secrets/password_store.hpp"

namespace tavelo::storage {

class SecretServiceStore final : public PasswordStore {
 public:
  std::expected<std::string, StorageError> get_password(std::string_view service,
                                                        std::string_view account) override;
  std::expected<void, StorageError> set_password(std::string_view service, std::string_view account,
                                                 std::string_view password) override;
  std::expected<void, StorageError> delete_password(std::string_view service,
                                                    std::string_view account) override;
};

}  // namespace tavelo::storage

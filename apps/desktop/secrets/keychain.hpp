#pragma once
// The accessor for the two secrets the application keeps: the sign-in token and the user's own
// language-model key. Every call goes to the store; nothing is cached. Create one per use.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "secrets/error.hpp"
#include "secrets/password_store.hpp"

namespace tavelo::storage {

inline constexpr std::string_view kService = "com.tavelo.desktop";
inline constexpr std::string_view kAuthTokenAccount = "auth-token";
inline constexpr std::string_view kOpenAiKeyAccount = "openai-api-key";

class KeychainManager {
 public:
  // On the process-wide store that set_password_store set.
  KeychainManager();
  explicit KeychainManager(std::shared_ptr<PasswordStore> store);
  static KeychainManager create() { return KeychainManager(); }

  const std::string& service() const { return service_; }

  std::expected<std::string, StorageError> get_auth_token() const;
  std::expected<void, StorageError> set_auth_token(std::string_view token) const;
  // A missing token counts as deleted.
  std::expected<void, StorageError> delete_auth_token() const;

  std::expected<std::string, StorageError> get_openai_api_key() const;
  // Whether the key can be read; any failure counts as no key.
  bool has_openai_api_key() const;
  std::expected<void, StorageError> set_openai_api_key(std::string_view key) const;
  // A missing key counts as deleted.
  std::expected<void, StorageError> delete_openai_api_key() const;

 private:
  std::expected<void, StorageError> store_item(std::string_view account, std::string_view secret,
                                               std::string_view event) const;
  std::expected<void, StorageError> delete_item(std::string_view account,
                                                std::string_view event) const;

  std::string service_;
  std::shared_ptr<PasswordStore> store_;
};

// Sets the store behind every KeychainManager created afterwards: start-up hands over the
// platform's (the Secret Service), tests a store of their own. Returns the previous one; with
// none set, every call fails.
std::shared_ptr<PasswordStore> set_password_store(std::shared_ptr<PasswordStore> store);

}  // namespace tavelo::storage

#include "secrets/keychain.hpp"

#include <mutex>
#include <utility>

#include "diag/log.hpp"

namespace tavelo::storage {
namespace {

constexpr std::string_view kLogTarget = "storage";

// Before start-up hands over the platform's store, every call fails.
class NoStore final : public PasswordStore {
 public:
  std::expected<std::string, StorageError> get_password(std::string_view,
                                                        std::string_view) override {
    return std::unexpected(failure());
  }
  std::expected<void, StorageError> set_password(std::string_view, std::string_view,
                                                 std::string_view) override {
    return std::unexpected(failure());
  }
  std::expected<void, StorageError> delete_password(std::string_view, std::string_view) override {
    return std::unexpected(failure());
  }

 private:
  static StorageError failure() { return StorageError::keychain("no password store is set up"); }
};

struct StoreOverride {
  std::mutex mutex;
  std::shared_ptr<PasswordStore> store;
};

StoreOverride& store_override() {
  static StoreOverride o;
  return o;
}

std::shared_ptr<PasswordStore> current_store() {
  {
    auto& o = store_override();
    std::lock_guard lock(o.mutex);
    if (o.store) return o.store;
  }
  return std::make_shared<NoStore>();
}

}  // namespace

std::shared_ptr<PasswordStore> set_password_store(std::shared_ptr<PasswordStore> store) {
  auto& o = store_override();
  std::lock_guard lock(o.mutex);
  return std::exchange(o.store, std::move(store));
}

KeychainManager::KeychainManager() : KeychainManager(current_store()) {}

KeychainManager::KeychainManager(std::shared_ptr<PasswordStore> store)
    : service_(kService), store_(store ? std::move(store) : current_store()) {}

std::expected<std::string, StorageError> KeychainManager::get_auth_token() const {
  return store_->get_password(service_, kAuthTokenAccount);
}

std::expected<void, StorageError> KeychainManager::set_auth_token(std::string_view token) const {
  return store_item(kAuthTokenAccount, token, "Auth token stored in keychain");
}

std::expected<void, StorageError> KeychainManager::delete_auth_token() const {
  return delete_item(kAuthTokenAccount, "Auth token deleted from keychain");
}

std::expected<std::string, StorageError> KeychainManager::get_openai_api_key() const {
  return store_->get_password(service_, kOpenAiKeyAccount);
}

bool KeychainManager::has_openai_api_key() const {
  return store_->get_password(service_, kOpenAiKeyAccount).has_value();
}

std::expected<void, StorageError> KeychainManager::set_openai_api_key(std::string_view key) const {
  return store_item(kOpenAiKeyAccount, key, "OpenAI API key stored in keychain");
}

std::expected<void, StorageError> KeychainManager::delete_openai_api_key() const {
  return delete_item(kOpenAiKeyAccount, "OpenAI API key deleted from keychain");
}

std::expected<void, StorageError> KeychainManager::store_item(std::string_view account,
                                                              std::string_view secret,
                                                              std::string_view event) const {
  auto stored = store_->set_password(service_, account, secret);
  if (stored) diag::log_info(kLogTarget, event);
  return stored;
}

std::expected<void, StorageError> KeychainManager::delete_item(std::string_view account,
                                                               std::string_view event) const {
  auto deleted = store_->delete_password(service_, account);
  if (deleted) {
    diag::log_info(kLogTarget, event);
    return {};
  }
  if (deleted.error().kind() == StorageError::Kind::NotFound) return {};
  return deleted;
}

}  // namespace tavelo::storage

#include "secrets/linux/secret_service.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace tavelo::storage {
namespace {

// DONT_MATCH_NAME: lookups match on service and account only, not on the schema name that
// libsecret records on the items it writes.
const SecretSchema kSchema = {
    "com.tavelo.desktop",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

StorageError call_failed(std::string_view function, const GError* error) {
  return StorageError::keychain(
      fmt::format("{} failed: {}", function, error ? error->message : "unknown error"));
}

}  // namespace

std::expected<std::string, StorageError> SecretServiceStore::get_password(
    std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* raw_error = nullptr;
  // The binary form hands back the stored bytes as they are, so data that is not UTF-8 is
  // reported rather than trusted.
  ValuePtr value(secret_password_lookup_binary_sync(&kSchema, nullptr, &raw_error, "service",
                                                    s.c_str(), "account", a.c_str(), nullptr));
  ErrorPtr error(raw_error);
  if (error) return std::unexpected(call_failed("secret_password_lookup_binary_sync", error.get()));
  if (!value) return std::unexpected(StorageError::missing_item(account));
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return item_text(std::string(data ? data : "", data ? length : 0));
}

std::expected<void, StorageError> SecretServiceStore::set_password(std::string_view service,
                                                                   std::string_view account,
                                                                   std::string_view password) {
  // Replace, never update in place; a missing item or a failed delete does not stop the add.
  (void)delete_password(service, account);

  const std::string s(service), a(account);
  const std::string label = fmt::format("{}/{}", service, account);
  ValuePtr value(
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
  GError* raw_error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw_error,
      "service", s.c_str(), "account", a.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (!stored || error) {
    return std::unexpected(call_failed("secret_password_store_binary_sync", error.get()));
  }
  return {};
}

std::expected<void, StorageError> SecretServiceStore::delete_password(std::string_view service,
                                                                      std::string_view account) {
  const std::string s(service), a(account);
  GError* raw_error = nullptr;
  // Removes every item under the pair, so no stale duplicate can outlive a replace.
  const gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &raw_error, "service",
                                                      s.c_str(), "account", a.c_str(), nullptr);
  ErrorPtr error(raw_error);
  if (error) return std::unexpected(call_failed("secret_password_clear_sync", error.get()));
  if (!removed) return std::unexpected(StorageError::missing_item(account));
  return {};
}

}  // namespace tavelo::storage

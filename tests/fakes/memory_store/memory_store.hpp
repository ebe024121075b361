#pragma once
// An in-memory password store for tests: the same results as the Secret Service store (NotFound
// for a missing item, Keychain for data that is not UTF-8, a failed write leaving no item), with
// switches that make reads, writes or deletes fail with a Keychain error, and counters of calls.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "secrets/password_store.hpp"

namespace tavelo::storage {

class MemoryStore final : public PasswordStore {
 public:
  std::expected<std::string, StorageError> get_password(std::string_view service,
                                                        std::string_view account) override;
  std::expected<void, StorageError> set_password(std::string_view service, std::string_view account,
                                                 std::string_view password) override;
  std::expected<void, StorageError> delete_password(std::string_view service,
                                                    std::string_view account) override;

  // Every later call of that kind fails with Keychain(message); std::nullopt ends that.
  void fail_reads(std::optional<std::string> message = "simulated keychain read failure");
  void fail_writes(std::optional<std::string> message = "simulated keychain write failure");
  void fail_deletes(std::optional<std::string> message = "simulated keychain delete failure");

  // Puts bytes in place as another program might, with no checks (not UTF-8, for instance).
  void put_raw(std::string_view service, std::string_view account, std::string bytes);
  // The bytes stored under the pair, if any, bypassing every failure switch.
  std::optional<std::string> raw(std::string_view service, std::string_view account) const;
  std::size_t item_count() const;

  std::size_t get_calls() const;
  std::size_t set_calls() const;
  std::size_t delete_calls() const;

 private:
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::optional<std::string> read_failure_, write_failure_, delete_failure_;
  std::size_t gets_ = 0, sets_ = 0, deletes_ = 0;
};

// Puts a store behind every KeychainManager for the lifetime of this object.
class ScopedStore {
 public:
  explicit ScopedStore(std::shared_ptr<PasswordStore> store);
  ~ScopedStore();
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;

 private:
  std::shared_ptr<PasswordStore> previous_;
};

}  // namespace tavelo::storage

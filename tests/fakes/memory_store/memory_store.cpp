/*
 * Every store call counts itself under the lock before checking its failure switch, so failed
 * calls are counted too. Items are keyed by the (service, account) pair. put_raw() and raw() skip
 * both the counters and the switches. ScopedStore installs a store process-wide and puts back the
 * one it replaced, so nested scopes must end in reverse order.
 */
#include "memory_store/memory_store.hpp"

#include "secrets/keychain.hpp"

namespace tavelo::storage {

std::expected<std::string, StorageError> MemoryStore::get_password(std::string_view service,
                                                                   std::string_view account) {
  std::lock_guard lock(mutex_);
  ++gets_;
  // The read switch is checked before the lookup, so while it is set even stored items cannot be
  // read.
  if (read_failure_) return std::unexpected(StorageError::keychain(*read_failure_));
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::unexpected(StorageError::missing_item(account));
  return item_text(it->second);
}

std::expected<void, StorageError> MemoryStore::set_password(std::string_view service,
                                                            std::string_view account,
                                                            std::string_view password) {
  std::lock_guard lock(mutex_);
  ++sets_;
  // Like the real store: the old item goes first (unless deletes fail), then the add may fail.
  if (!delete_failure_) items_.erase(Key(service, account));
  if (write_failure_) return std::unexpected(StorageError::keychain(*write_failure_));
  items_[Key(service, account)] = std::string(password);
  return {};
}

std::expected<void, StorageError> MemoryStore::delete_password(std::string_view service,
                                                               std::string_view account) {
  std::lock_guard lock(mutex_);
  ++deletes_;
  if (delete_failure_) return std::unexpected(StorageError::keychain(*delete_failure_));
  // erase() returns how many items it removed; 0 means nothing was stored, which is reported as a
  // missing item named by the account.
  if (items_.erase(Key(service, account)) == 0) {
    return std::unexpected(StorageError::missing_item(account));
  }
  return {};
}

void MemoryStore::fail_reads(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(message);
}

void MemoryStore::fail_writes(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(message);
}

void MemoryStore::fail_deletes(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  delete_failure_ = std::move(message);
}

// Overwrites any existing item and changes no counter.
void MemoryStore::put_raw(std::string_view service, std::string_view account, std::string bytes) {
  std::lock_guard lock(mutex_);
  items_[Key(service, account)] = std::move(bytes);
}

std::optional<std::string> MemoryStore::raw(std::string_view service,
                                            std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryStore::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t MemoryStore::get_calls() const {
  std::lock_guard lock(mutex_);
  return gets_;
}

std::size_t MemoryStore::set_calls() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

std::size_t MemoryStore::delete_calls() const {
  std::lock_guard lock(mutex_);
  return deletes_;
}

// set_password_store() returns the store it replaced, which is kept here to be restored by the
// destructor.
ScopedStore::ScopedStore(std::shared_ptr<PasswordStore> store)
    : previous_(set_password_store(std::move(store))) {}

ScopedStore::~ScopedStore() { set_password_store(std::move(previous_)); }

}  // namespace tavelo::storage

/*
 * Tests KeychainManager, which keeps two secrets, an auth token and an API key, as items under one
 * fixed service name in a store. Each fixture installs a MemoryStore through ScopedStore, so a
 * manager built without a store argument uses it. A Recorder captures log events and console
 * lines, and the store's fail_* switches inject errors. The tests cover not-found reporting,
 * replace-on-write, deleting absent items, the Info events on store and delete, byte-exact round
 * trips, and how store overrides nest or are bypassed by an explicit store.
 */
#include "secrets/keychain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diag/console.hpp"
#include "diag/log.hpp"
#include "memory_store/memory_store.hpp"

namespace tavelo::storage {
namespace {

// Collects the structured log events and console lines raised during a test.
class Recorder {
 public:
  // Installs sinks that append under the mutex, and keeps the sinks that were in place so the
  // destructor can put them back.
  Recorder() {
    previous_log_ = diag::set_log_sink([this](const diag::LogEvent& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
    previous_console_ = diag::set_console_sink([this](diag::Stream, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Restores the earlier sinks, so no installed sink still captures this object after it is gone.
  ~Recorder() {
    diag::set_log_sink(std::move(previous_log_));
    diag::set_console_sink(std::move(previous_console_));
  }
  // Returns a copy taken under the lock, so the caller can inspect it while more events arrive.
  std::vector<diag::LogEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<diag::LogEvent> events_;
  std::vector<std::string> lines_;
  diag::LogSink previous_log_;
  diag::ConsoleSink previous_console_;
};

// Members are built in declaration order: the store exists before ScopedStore installs it, and the
// scope and recorder are in place before keychain is constructed. Destruction runs in reverse.
class KeychainManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  ScopedStore scoped{store};
  Recorder recorder;
  KeychainManager keychain;
};

// The operations of one of the two items, so each behaviour is checked for both.
struct Item {
  const char* name;
  std::string_view account;
  std::function<std::expected<std::string, StorageError>(const KeychainManager&)> get;
  std::function<std::expected<void, StorageError>(const KeychainManager&, std::string_view)> set;
  std::function<std::expected<void, StorageError>(const KeychainManager&)> remove;
  std::string stored_event;
  std::string deleted_event;
};

// Built once, as a function-local static. The token entry comes first, so loops handle the token
// before the key; the expected event order in the storing test relies on this.
const std::vector<Item>& items() {
  static const std::vector<Item> all = {
      {"token", kAuthTokenAccount, &KeychainManager::get_auth_token,
       &KeychainManager::set_auth_token, &KeychainManager::delete_auth_token,
       "Auth token stored in keychain", "Auth token deleted from keychain"},
      {"key", kOpenAiKeyAccount, &KeychainManager::get_openai_api_key,
       &KeychainManager::set_openai_api_key, &KeychainManager::delete_openai_api_key,
       "OpenAI API key stored in keychain", "OpenAI API key deleted from keychain"},
  };
  return all;
}

// The default constructor and create() give the same service name, which the raw store lookups
// below also use.
TEST_F(KeychainManagerTest, ServiceNameIsFixed) {
  EXPECT_EQ(keychain.service(), "com.tavelo.desktop");
  EXPECT_EQ(KeychainManager::create().service(), "com.tavelo.desktop");
}

// The message is built from the account name. For example, kAuthTokenAccount yields "Not found:
// auth-token not found in keychain", which is also checked literally after the loop.
TEST_F(KeychainManagerTest, ReadBeforeAnyWriteIsNotFoundNamingTheAccount) {
  for (const auto& item : items()) {
    const auto got = item.get(keychain);
    ASSERT_FALSE(got.has_value()) << item.name;
    EXPECT_EQ(got.error().kind(), StorageError::Kind::NotFound);
    EXPECT_EQ(display(got.error()),
              fmt::format("Not found: {} not found in keychain", item.account));
  }
  EXPECT_EQ(display(keychain.get_auth_token().error()),
            "Not found: auth-token not found in keychain");
}

// A second set replaces rather than adds: the raw item holds the second value, and the store ends
// with exactly one item per account.
TEST_F(KeychainManagerTest, WriteTwiceLeavesOneItemWithTheSecondValue) {
  for (const auto& item : items()) {
    ASSERT_TRUE(item.set(keychain, "first-value").has_value());
    ASSERT_TRUE(item.set(keychain, "second-value").has_value());
    EXPECT_EQ(store->raw("com.tavelo.desktop", item.account), "second-value") << item.name;
    EXPECT_EQ(item.get(keychain), "second-value");
  }
  // One item per account, nothing else.
  EXPECT_EQ(store->item_count(), 2u);
}

TEST_F(KeychainManagerTest, TheTwoItemsAreIndependent) {
  ASSERT_TRUE(keychain.set_auth_token("tok").has_value());
  ASSERT_TRUE(keychain.set_openai_api_key("sk-key").has_value());
  ASSERT_TRUE(keychain.delete_auth_token().has_value());
  EXPECT_EQ(keychain.get_auth_token().error().kind(), StorageError::Kind::NotFound);
  EXPECT_EQ(keychain.get_openai_api_key(), "sk-key");
}

TEST_F(KeychainManagerTest, EachManagerReadsTheStoreAfresh) {
  // Nothing is cached: a value written behind one manager's back is what it reads next.
  ASSERT_TRUE(keychain.set_auth_token("old").has_value());
  store->put_raw(kService, kAuthTokenAccount, "new");
  EXPECT_EQ(keychain.get_auth_token(), "new");
  // A freshly constructed manager sees the same value, since it also resolves to the scoped store.
  EXPECT_EQ(KeychainManager().get_auth_token(), "new");
}

// Deleting an absent item counts as success and logs nothing, yet delete_calls shows the store
// still received one delete per item.
TEST_F(KeychainManagerTest, DeletingAMissingItemSucceedsWithoutAnEvent) {
  for (const auto& item : items()) {
    EXPECT_TRUE(item.remove(keychain).has_value()) << item.name;
  }
  EXPECT_TRUE(recorder.events().empty());
  EXPECT_EQ(store->delete_calls(), 2u);
}

// Each delete of an existing item raises one Info event on target "storage" carrying that item's
// message, so two items give exactly two events.
TEST_F(KeychainManagerTest, DeletingAnItemRemovesItAndRaisesItsEvent) {
  for (const auto& item : items()) {
    store->put_raw(kService, item.account, "secret");
    ASSERT_TRUE(item.remove(keychain).has_value());
    EXPECT_FALSE(store->raw(kService, item.account).has_value()) << item.name;
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, item.deleted_event);
    EXPECT_EQ(events.back().level, diag::Level::Info);
    EXPECT_EQ(events.back().target, "storage");
  }
  EXPECT_EQ(recorder.events().size(), 2u);
}

// An injected delete failure comes back as a Keychain error with the store's message unchanged,
// and neither item raises an event.
TEST_F(KeychainManagerTest, DeleteFailureOtherThanMissingPassesThrough) {
  store->fail_deletes("secret_password_clear_sync failed: refused");
  for (const auto& item : items()) {
    const auto deleted = item.remove(keychain);
    ASSERT_FALSE(deleted.has_value()) << item.name;
    EXPECT_EQ(deleted.error(),
              StorageError::keychain("secret_password_clear_sync failed: refused"));
  }
  EXPECT_TRUE(recorder.events().empty());
}

// Each item is stored and then deleted, so four events arrive in loop order. The checks on "sk-"
// and "0123" show that no part of the secret reaches any message.
TEST_F(KeychainManagerTest, StoringRaisesItsEventWhichNeverContainsTheSecret) {
  const std::string secret = "sk-very-secret-0123456789";
  for (const auto& item : items()) {
    ASSERT_TRUE(item.set(keychain, secret).has_value());
    ASSERT_TRUE(item.remove(keychain).has_value());
  }
  std::vector<std::string> messages;
  for (const auto& e : recorder.events()) {
    EXPECT_EQ(e.level, diag::Level::Info);
    EXPECT_EQ(e.target, "storage");
    EXPECT_EQ(e.message.find("sk-"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("0123"), std::string::npos) << e.message;
    messages.push_back(e.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Auth token stored in keychain", "Auth token deleted from keychain",
                "OpenAI API key stored in keychain", "OpenAI API key deleted from keychain"}));
  // The module prints nothing at all.
  EXPECT_TRUE(recorder.lines().empty());
}

// The event count from the two successful writes is taken first, so only events raised by the
// failing writes could change it. Set must report a Keychain error carrying the store's message.
TEST_F(KeychainManagerTest, FailedWriteReportsKeychainLeavesNoItemAndRaisesNoEvent) {
  for (const auto& item : items()) {
    ASSERT_TRUE(item.set(keychain, "before").has_value());
  }
  const std::size_t events_before = recorder.events().size();
  store->fail_writes("secret_password_store_binary_sync failed: Cannot create an item");
  for (const auto& item : items()) {
    const auto stored = item.set(keychain, "after");
    ASSERT_FALSE(stored.has_value()) << item.name;
    EXPECT_EQ(display(stored.error()),
              "Keychain error: secret_password_store_binary_sync failed: Cannot create an item");
    // The replace deleted the old item before the add failed.
    EXPECT_EQ(item.get(keychain).error().kind(), StorageError::Kind::NotFound);
  }
  EXPECT_EQ(recorder.events().size(), events_before);
}

// A store read error keeps its Keychain kind and exact message, and the debug form checks both at
// once.
TEST_F(KeychainManagerTest, ReadFailurePassesThroughUnchanged) {
  ASSERT_TRUE(keychain.set_auth_token("tok").has_value());
  store->fail_reads("secret_password_lookup_binary_sync failed: locked");
  const auto got = keychain.get_auth_token();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(debug(got.error()), R"(Keychain("secret_password_lookup_binary_sync failed: locked"))");
}

// put_raw stores bytes that are not valid UTF-8. Reading them gives a Keychain error wrapping the
// validator's description: "tok" fills indexes 0 to 2, so the first bad byte is reported at index
// 3 with length 1. has_openai_api_key then reports false, because the key cannot be read.
TEST_F(KeychainManagerTest, DataThatIsNotUtf8ReadsAsKeychainError) {
  for (const auto& item : items()) {
    store->put_raw(kService, item.account, std::string("tok\xff\xfe", 5));
    const auto got = item.get(keychain);
    ASSERT_FALSE(got.has_value()) << item.name;
    EXPECT_EQ(display(got.error()),
              "Keychain error: Invalid UTF-8 in keychain item: invalid utf-8 sequence of 1 bytes "
              "from index 3");
  }
  EXPECT_FALSE(keychain.has_openai_api_key());
}

// Follows whether the key can be read: false when it is absent, when only the token exists, or
// while reads fail. fail_reads() with no argument turns failure on, and std::nullopt turns it off.
TEST_F(KeychainManagerTest, HasOpenAiKeyIsTrueOnlyWhenTheKeyCanBeRead) {
  EXPECT_FALSE(keychain.has_openai_api_key());  // nothing stored
  ASSERT_TRUE(keychain.set_auth_token("tok").has_value());
  EXPECT_FALSE(keychain.has_openai_api_key());  // the token is not the key
  ASSERT_TRUE(keychain.set_openai_api_key("sk-1").has_value());
  EXPECT_TRUE(keychain.has_openai_api_key());
  store->fail_reads();
  EXPECT_FALSE(keychain.has_openai_api_key());  // stored, but the read is refused
  store->fail_reads(std::nullopt);
  EXPECT_TRUE(keychain.has_openai_api_key());
}

// Secrets that are empty, one byte long, at least 8192 bytes with non-ASCII bytes, quotes and
// backslashes, or that contain a NUL must read back identical. This means nothing may trim the
// value, stop at a NUL or re-encode it.
TEST_F(KeychainManagerTest, SecretsRoundTripByteForByte) {
  const std::string large_non_ascii = [] {
    std::string s;
    while (s.size() < 8192) s += "eyJ\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91.-_ \"\\";
    return s;
  }();
  // The explicit length of 10 keeps the NUL and the bytes after it, which a plain literal would
  // cut off.
  const std::string cases[] = {"", "a", large_non_ascii, std::string("nul\0inside", 10)};
  for (const auto& secret : cases) {
    ASSERT_TRUE(keychain.set_auth_token(secret).has_value());
    EXPECT_EQ(keychain.get_auth_token(), secret);
  }
}

// The inner ScopedStore shadows the outer one only while it is alive. After the block the outer
// store is active again, and the inner store saw exactly one set.
TEST(KeychainStoreOverrideTest, ScopesNestAndRestoreThePreviousStore) {
  auto outer = std::make_shared<MemoryStore>();
  auto inner = std::make_shared<MemoryStore>();
  ScopedStore outer_scope(outer);
  {
    ScopedStore inner_scope(inner);
    ASSERT_TRUE(KeychainManager().set_auth_token("inner").has_value());
  }
  ASSERT_TRUE(KeychainManager().set_auth_token("outer").has_value());
  EXPECT_EQ(inner->raw(kService, kAuthTokenAccount), "inner");
  EXPECT_EQ(outer->raw(kService, kAuthTokenAccount), "outer");
  EXPECT_EQ(inner->set_calls(), 1u);
}

// A store passed to the constructor is used even while a ScopedStore override is active, and the
// overriding store stays empty.
TEST(KeychainStoreOverrideTest, AnExplicitStoreWinsOverTheOverride) {
  auto global = std::make_shared<MemoryStore>();
  auto own = std::make_shared<MemoryStore>();
  ScopedStore scope(global);
  ASSERT_TRUE(KeychainManager(own).set_openai_api_key("sk-own").has_value());
  EXPECT_EQ(own->raw(kService, kOpenAiKeyAccount), "sk-own");
  EXPECT_EQ(global->item_count(), 0u);
}

}  // namespace
}  // namespace tavelo::storage

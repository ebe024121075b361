// The Secret Service store against the real keyring of the test session. Each test uses a
// service name of its own, so tests running at once never touch each other's items.

#include "secrets/linux/secret_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavelo::storage {
namespace {

// These deleters let unique_ptr release GLib and libsecret objects on every return path, failed
// assertions included.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// What another program sees under a service and account: every matching item in any
// collection, with its secret bytes and the collection it lives in.
struct FoundItem {
  // Holds the secret's bytes, left empty when the item returned no secret.
  std::string secret;
  // The item's D-Bus object path, which begins with the path of its collection.
  std::string path;
};

// Opens its own connection to the service and searches every collection by the two attributes.
// SEARCH_ALL returns every match rather than the first, UNLOCK opens locked items, and
// LOAD_SECRETS makes secret_item_get_secret return the bytes. Failures are only recorded as
// non-fatal, so an empty result follows.
std::vector<FoundItem> search_all(const std::string& service, const std::string& account) {
  GError* raw = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> ss(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  EXPECT_TRUE(ss) << (error ? error->message : "");
  if (!ss) return {};
  // The table has no destroy functions, so it owns neither keys nor values. The values point into
  // `service` and `account`, which outlive the search.
  std::unique_ptr<GHashTable, TableUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
  GList* list =
      secret_service_search_sync(ss.get(), nullptr, attributes.get(), flags, nullptr, &raw);
  // `raw` is reused for the search, and reset hands its GError, if any, to `error`.
  error.reset(raw);
  EXPECT_FALSE(error) << (error ? error->message : "");
  std::vector<FoundItem> found;
  for (GList* l = list; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    FoundItem f;
    // The path is copied into a std::string before g_list_free_full unrefs the item.
    f.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    if (std::unique_ptr<SecretValue, ValueUnref> value{secret_item_get_secret(item)}) {
      gsize length = 0;
      const gchar* data = secret_value_get(value.get(), &length);
      // Assigning with an explicit length keeps embedded zero bytes and invalid UTF-8 unchanged.
      f.secret.assign(data, length);
    }
    found.push_back(std::move(f));
  }
  g_list_free_full(list, g_object_unref);
  return found;
}

// Returns an empty string when either the service or the collection behind the default alias
// cannot be obtained; callers assert that it is not empty.
std::string default_collection_path() {
  GError* raw = nullptr;
  std::unique_ptr<SecretService, ObjectUnref> ss(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  std::unique_ptr<GError, GErrorFree> error(raw);
  if (!ss) return {};
  std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
      ss.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  error.reset(raw);
  std::string result =
      collection ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())) : "";
  return result;
}

// Writes bytes as some other program would: its own schema, only the two attributes in common.
void store_as_other_client(const std::string& service, const std::string& account,
                           const std::string& bytes) {
  // The schema lists the same two attribute names the store searches by, ending with a null entry.
  static const SecretSchema other = {
      "org.example.OtherClient",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  // The explicit length and a binary content type let bytes that are not UTF-8 be stored
  // unchanged.
  std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(
      bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream"));
  GError* raw = nullptr;
  // Stores into the default collection; the attribute name and value pairs are terminated by
  // nullptr.
  const gboolean ok = secret_password_store_binary_sync(
      &other, SECRET_COLLECTION_DEFAULT, "other client", value.get(), nullptr, &raw, "service",
      service.c_str(), "account", account.c_str(), nullptr);
  std::unique_ptr<GError, GErrorFree> error(raw);
  ASSERT_TRUE(ok) << (error ? error->message : "");
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no session bus: run under scripts/with-test-session";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The pid and the test name keep names apart across processes and across tests, for example
    // com.tavelo.desktop.test.4242.DeleteRemovesTheItem.
    service = fmt::format("com.tavelo.desktop.test.{}.{}", getpid(), info->name());
  }
  void TearDown() override {
    // Results are ignored because a missing item is the normal case here. The account-N items of
    // the threads test are deleted by its own threads.
    for (const char* account : {"auth-token", "openai-api-key"}) {
      (void)store.delete_password(service, account);
    }
  }

  SecretServiceStore store;
  std::string service;
};

TEST_F(SecretServiceStoreTest, ReadAndDeleteBeforeAnyWriteAreNotFound) {
  const auto got = store.get_password(service, "auth-token");
  ASSERT_FALSE(got.has_value());
  // Reading an unwritten item is a NotFound error, not a keychain failure.
  EXPECT_EQ(display(got.error()), "Not found: auth-token not found in keychain");
  const auto deleted = store.delete_password(service, "auth-token");
  ASSERT_FALSE(deleted.has_value());
  // Deleting an absent item is reported as missing, not as success.
  EXPECT_EQ(deleted.error(), StorageError::missing_item("auth-token"));
}

TEST_F(SecretServiceStoreTest, WriteTwiceLeavesOneItemInTheDefaultCollection) {
  ASSERT_TRUE(store.set_password(service, "auth-token", "first-token").has_value());
  ASSERT_TRUE(store.set_password(service, "auth-token", "second-token").has_value());

  const auto found = search_all(service, "auth-token");
  // The second write replaced the first instead of adding an item beside it.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].secret, "second-token");
  const std::string collection = default_collection_path();
  ASSERT_FALSE(collection.empty());
  // The path of the one item starts with the default collection's path followed by a slash, so it
  // was stored in that collection.
  EXPECT_EQ(found[0].path.rfind(collection + "/", 0), 0u) << found[0].path;

  EXPECT_EQ(store.get_password(service, "auth-token"), "second-token");
  // The other account under the same service is a different item.
  EXPECT_EQ(store.get_password(service, "openai-api-key").error().kind(),
            StorageError::Kind::NotFound);
}

TEST_F(SecretServiceStoreTest, LargeNonAsciiTokenRoundTrips) {
  std::string token;
  // Repeats numbered chunks holding two-, three- and four-byte UTF-8 sequences. The loop ends at
  // the first chunk that brings the size to 6000 bytes or more.
  for (int i = 0; token.size() < 6000; ++i) {
    token += fmt::format("{}:Gr\xc3\xbc\xc3\x9f\x65 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x94\x91|", i);
  }
  ASSERT_TRUE(store.set_password(service, "auth-token", token).has_value());
  EXPECT_EQ(store.get_password(service, "auth-token"), token);
}

TEST_F(SecretServiceStoreTest, DeleteRemovesTheItem) {
  ASSERT_TRUE(store.set_password(service, "openai-api-key", "sk-test").has_value());
  ASSERT_TRUE(store.delete_password(service, "openai-api-key").has_value());
  EXPECT_TRUE(search_all(service, "openai-api-key").empty());
  EXPECT_EQ(store.get_password(service, "openai-api-key").error(),
            StorageError::missing_item("openai-api-key"));
}

TEST_F(SecretServiceStoreTest, ItemOfAnotherClientThatIsNotUtf8ReadsAsKeychainError) {
  // Byte 0xff at index 3 is not valid UTF-8, and the expected message names that index.
  store_as_other_client(service, "auth-token", std::string("abc\xff\xfe", 5));
  const auto got = store.get_password(service, "auth-token");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(debug(got.error()),
            R"(Keychain("Invalid UTF-8 in keychain item: invalid utf-8 sequence of 1 bytes )"
            R"(from index 3"))");

  // Writing replaces the other client's item instead of adding a second one beside it.
  ASSERT_TRUE(store.set_password(service, "auth-token", "ours").has_value());
  // The other client's item was found by its attributes and replaced, leaving a single item.
  const auto found = search_all(service, "auth-token");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].secret, "ours");
}

TEST_F(SecretServiceStoreTest, ItemsOfAnotherClientAreFoundByServiceAndAccount) {
  store_as_other_client(service, "openai-api-key", "sk-from-elsewhere");
  EXPECT_EQ(store.get_password(service, "openai-api-key"), "sk-from-elsewhere");
  // Deleting matches by attributes too, so it removes the other client's item.
  ASSERT_TRUE(store.delete_password(service, "openai-api-key").has_value());
  EXPECT_TRUE(search_all(service, "openai-api-key").empty());
}

TEST_F(SecretServiceStoreTest, ThreadsUsingTheStoreAtOnceEachKeepTheirOwnItem) {
  // Callers run on any runtime worker, several at a time.
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  // Each thread writes only its own slot; an empty string means the thread saw no failure.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own store and its own account, so any interference between threads
      // shows up as a wrong value.
      SecretServiceStore own;
      const std::string account = fmt::format("account-{}", t);
      // Stops at the first failure, so the slot keeps the earliest error.
      for (int r = 0; r < kRounds && failures[t].empty(); ++r) {
        const std::string value = fmt::format("value-{}-{}", t, r);
        if (auto set = own.set_password(service, account, value); !set) {
          failures[t] = debug(set.error());
        } else if (auto got = own.get_password(service, account); got != value) {
          // `got != value` catches both a read error and a wrong value; the message reports
          // whichever it was.
          failures[t] = got ? "read " + *got : debug(got.error());
        }
      }
      // Cleanup runs even after a failure, but its error is recorded only when no earlier failure
      // was.
      if (auto deleted = own.delete_password(service, account); !deleted && failures[t].empty()) {
        failures[t] = debug(deleted.error());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace tavelo::storage

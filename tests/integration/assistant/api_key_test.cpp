// The user's own language-model key: stored, tested with the provider, read, probed and removed,
// always through the keychain and never on the console.
#include <gmock/gmock.h>

#include "assistant_fixture.hpp"

namespace tavelo::app::assistant_test {
namespace {

using ::testing::IsEmpty;

// Adds key_args, which hands each key to secret() before putting it in the arguments, so the
// TearDown check also fails if that key ever reaches the console; the key goes into the JSON
// unescaped, so the keys used here hold no quote or backslash.
class ApiKey : public AssistantTest {
 protected:
  std::string key_args(std::string_view key) {
    secret(std::string(key));
    return fmt::format(R"({{"key":"{}"}})", key);
  }
};

// The leading '!' is how answer() marks a failed call, followed by the error text.
constexpr std::string_view kFormat =
    "!Invalid API key format. OpenAI keys should start with 'sk-'.";

TEST_F(ApiKey, SaveStoresAWellFormedKeyOverTheOldOne) {
  store_key("sk-old-SECRET-0001");
  EXPECT_EQ(answer("save_api_key", key_args("sk-new-SECRET-0002")), "null");
  EXPECT_EQ(key_in_store(), "sk-new-SECRET-0002");
  // One item, not two: saving replaces the old entry rather than adding a second one beside it.
  EXPECT_EQ(store->item_count(), 1u);
  // get_api_key answers the key as a JSON string, quotes included.
  EXPECT_EQ(answer("get_api_key"), R"("sk-new-SECRET-0002")");
  EXPECT_EQ(answer("has_api_key"), "true");
  EXPECT_THAT(out(), IsEmpty());
  EXPECT_THAT(err(), IsEmpty());
}

TEST_F(ApiKey, TheThreePrefixCharactersAloneAreAKey) {
  // Makes the fake provider accept this key, so validation below can answer true.
  llm_service().accept_key("sk-");
  EXPECT_EQ(answer("save_api_key", key_args("sk-")), "null");
  EXPECT_EQ(key_in_store(), "sk-");
  EXPECT_EQ(answer("validate_api_key", key_args("sk-")), "true");
  // Validation is a GET of the model list with the key as the bearer token and no body.
  const auto request = llm_service().http().last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->target, "/v1/models");
  EXPECT_EQ(request->header("Authorization"), "Bearer sk-");
  EXPECT_TRUE(request->body.empty());
}

TEST_F(ApiKey, MalformedKeysAreRefusedWithoutTouchingKeychainOrProvider) {
  // Each key breaks the format in one way: a leading space, upper case, no dash, empty, an
  // underscore, or a character before the prefix; both commands must refuse every one.
  for (std::string_view key : {" sk-abc", "SK-abc", "sk", "", "sk_abc", "xsk-abc"}) {
    EXPECT_EQ(answer("save_api_key", key_args(key)), kFormat) << key;
    // A malformed key makes validate answer false rather than fail, and, per the checks below, no
    // request is sent.
    EXPECT_EQ(answer("validate_api_key", key_args(key)), "false") << key;
  }
  // Zero write attempts: the keychain was not touched, not even by a write that failed.
  EXPECT_EQ(store->set_calls(), 0u);
  EXPECT_FALSE(key_in_store());
  EXPECT_THAT(llm_service().http().requests(), IsEmpty());
}

TEST_F(ApiKey, ValidateAsksTheProviderAndStoresNothing) {
  llm_service().accept_key("sk-good-SECRET-1234");
  EXPECT_EQ(answer("validate_api_key", key_args("sk-good-SECRET-1234")), "true");
  EXPECT_EQ(answer("validate_api_key", key_args("sk-bad-SECRET-5678")), "false");
  // One provider request per validate, whether or not the key is accepted.
  EXPECT_EQ(llm_service().http().requests().size(), 2u);
  EXPECT_EQ(store->set_calls(), 0u);
  EXPECT_FALSE(key_in_store());
}

TEST_F(ApiKey, ValidateWithoutAReplyIsAFailureNotFalse) {
  Reply hang_up;
  // With an empty raw reply the call must fail rather than answer false, and its error text must
  // not echo the key.
  hang_up.raw = "";  // the connection closes before any reply
  llm_service().override_with(hang_up);
  auto result = call("validate_api_key", key_args("sk-net-SECRET-9999"));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(result.error().find("sk-net"), std::string::npos);
}

TEST_F(ApiKey, DeleteTwiceThenNothingIsLeft) {
  store_key("sk-gone-SECRET-4321");
  EXPECT_EQ(answer("delete_api_key"), "null");
  // Deleting a key that is already gone still answers null.
  EXPECT_EQ(answer("delete_api_key"), "null");
  EXPECT_EQ(answer("has_api_key"), "false");
  // Without a key, get_api_key answers JSON null.
  EXPECT_EQ(answer("get_api_key"), "null");
  EXPECT_FALSE(key_in_store());
}

TEST_F(ApiKey, KeychainFailuresGiveTheirDisplayText) {
  store_key("sk-kept-SECRET-1111");
  store->fail_reads("the keyring is locked");
  store->fail_writes("the keyring is read-only");
  store->fail_deletes("the keyring is busy");
  EXPECT_EQ(answer("get_api_key"), "!Keychain error: the keyring is locked");
  // A failed read makes has_api_key answer false rather than fail.
  EXPECT_EQ(answer("has_api_key"), "false");
  EXPECT_EQ(answer("save_api_key", key_args("sk-next-SECRET-2222")),
            "!Keychain error: the keyring is read-only");
  EXPECT_EQ(answer("delete_api_key"), "!Keychain error: the keyring is busy");
  // The failed write and the failed delete left the stored key as it was.
  EXPECT_EQ(key_in_store(), "sk-kept-SECRET-1111");
}

}  // namespace
}  // namespace tavelo::app::assistant_test

// The sign-in token's commands: whether a refresh is due, the time left, the refresh itself and
// the valid-token guarantee.
#include <gmock/gmock.h>

#include <atomic>

#include "account/commands.hpp"
#include "account/token.hpp"
#include "account_fixture.hpp"
#include "json/json.hpp"

namespace tavelo::app::account_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Tokens are made when the case runs, from a payload in which "{exp}" stands for now plus
// `offset`.
enum class Shape { Nothing, Raw, ThreeParts, TwoParts, FourParts, Padded };

struct DueCase {
  const char* name;
  Shape shape;
  std::string text;                          // the payload JSON, or the whole raw token
  std::optional<std::int64_t> seconds_left;  // none: the expiry is null
  bool due;
  std::int64_t offset = 0;
  bool store_fails = false;
};

std::string make_token(const DueCase& c, std::int64_t now) {
  std::string payload = c.text;
  if (auto at = payload.find("{exp}"); at != std::string::npos) {
    payload.replace(at, 5, std::to_string(now + c.offset));
  }
  const std::string encoded = base64url(payload);
  switch (c.shape) {
    case Shape::Nothing:
    case Shape::Raw:
      return c.text;
    case Shape::ThreeParts:
      return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".SECRET-sig";
    case Shape::TwoParts:
      return "eyJhbGciOiJIUzI1NiJ9." + encoded;
    case Shape::FourParts:
      return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".SECRET-sig.extra";
    case Shape::Padded:
      return "eyJhbGciOiJIUzI1NiJ9." + encoded + "=.SECRET-sig";
  }
  return c.text;
}

class TokenDue : public AccountTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(TokenDue, AnswersOnTheMainThreadWithoutFailing) {
  const auto& c = GetParam();
  if (c.shape != Shape::Nothing) store_token(make_token(c, unix_now()));
  if (c.store_fails) store->fail_reads();
  EXPECT_EQ(answer("check_token_needs_refresh"), c.due ? "true" : "false");

  const std::string expiry = answer("get_token_expiry");
  if (!c.seconds_left) {
    EXPECT_EQ(expiry, "null");
  } else {
    // A second may tick between making the token and reading it.
    const auto value = std::stoll(expiry);
    EXPECT_LE(value, *c.seconds_left);
    EXPECT_GE(value, *c.seconds_left - 2);
  }
  EXPECT_TRUE(out().empty());
  EXPECT_TRUE(backend.requests().empty());
}

const std::string kExpIn = R"({"userId":"u-1","exp":{exp}})";

INSTANTIATE_TEST_SUITE_P(
    Account, TokenDue,
    ::testing::Values(
        DueCase{"no_token", Shape::Nothing, "", std::nullopt, true},
        DueCase{"store_fails", Shape::ThreeParts, kExpIn, std::nullopt, true, 3600, true},
        DueCase{"an_hour_left", Shape::ThreeParts, kExpIn, 3600, false, 3600},
        DueCase{"extra_claims", Shape::ThreeParts,
                R"({"iat":1,"sub":"x","userId":null,"exp":{exp}})", 900, false, 900},
        DueCase{"expiring_soon", Shape::ThreeParts, kExpIn, 200, true, 200},
        DueCase{"expired", Shape::ThreeParts, kExpIn, -100, true, -100},
        DueCase{"two_parts", Shape::TwoParts, kExpIn, std::nullopt, true, 3600},
        DueCase{"four_parts", Shape::FourParts, kExpIn, std::nullopt, true, 3600},
        DueCase{"padding", Shape::Padded, kExpIn, std::nullopt, true, 3600},
        DueCase{"exp_fraction", Shape::ThreeParts, R"({"exp":{exp}.0})", std::nullopt, true, 3600},
        DueCase{"exp_exponent", Shape::ThreeParts, R"({"exp":1.7e10})", std::nullopt, true},
        DueCase{"numeric_user_id", Shape::ThreeParts, R"({"userId":12,"exp":{exp}})", std::nullopt,
                true, 3600},
        // {"exp":42,"n":"~~~"} needs a "-" in its encoding; the same bits with "+" are refused.
        DueCase{"plus", Shape::Raw, "h.eyJleHAiOjQyLCJuIjoifn5+In0.s", std::nullopt, true},
        DueCase{"not_a_token", Shape::Raw, "plain-SECRET-text", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, TokenWithDashInPayloadIsReadLikeAnyOther) {
  store_token("h.eyJleHAiOjQyLCJuIjoifn5-In0.s");  // exp 42: long expired
  EXPECT_EQ(answer("check_token_needs_refresh"), "true");
  const auto left = std::stoll(answer("get_token_expiry"));
  EXPECT_LE(left, 42 - unix_now() + 1);
  EXPECT_GE(left, 42 - unix_now() - 1);
}

TEST(AccountTable, OnlyTheTwoTokenQuestionsRunOnTheMainThread) {
  for (const auto& row : account_commands()) {
    const bool main = row.name == "check_token_needs_refresh" || row.name == "get_token_expiry";
    EXPECT_EQ(row.runs == Runs::Main, main) << row.name;
  }
}

// --- the refresh ----------------------------------------------------------------------------

const std::string kNewToken = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjk5OTk5OTk5OTl9.SECRET-new-sig";
const std::string kRefreshReply = R"({"expiresIn":3600,"token":")" + kNewToken +
                                  R"(","user":{"id":"u-2","email":"e2","name":"Bo"}})";

class Refresh : public AccountTest {
 protected:
  Refresh() {
    store_token(old_token);
    secret(kNewToken);
    cache_user(sample_user("u-before"));
    set_connection(ConnectionState::Connecting);
  }
  const std::string old_token = token_expiring_in(100, "old");
};

TEST_F(Refresh, StoresTheNewTokenAndReplacesTheUser) {
  backend.on("POST", "/api/auth/refresh", Reply::json(200, kRefreshReply));
  EXPECT_EQ(answer("refresh_auth_token"),
            R"({"id":"u-2","email":"e2","name":"Bo","picture":null})");
  EXPECT_THAT(out(), ElementsAre("[tavelo] Refreshing auth token...",
                                 "[tavelo] Token refreshed successfully"));
  EXPECT_EQ(token_in_store(), kNewToken);
  EXPECT_EQ(cached_user(), (AuthUser{"u-2", "e2", "Bo", std::nullopt}));
  EXPECT_EQ(connection(), ConnectionState::Connecting);
  EXPECT_EQ(backend.last_request()->header("Authorization"), "Bearer " + old_token);
}

struct RefreshFailure {
  const char* name;
  std::optional<Reply> reply;  // none: no reply at all
  std::string expected;        // the sentence, or its start when it ends with "*"
  std::optional<std::string> error_line;
  bool forgets = false;  // the token is deleted and the user cleared
  bool store_write_fails = false;
};

class RefreshFailures : public Refresh, public ::testing::WithParamInterface<RefreshFailure> {};

TEST_P(RefreshFailures, GiveTheirSentences) {
  const auto& c = GetParam();
  if (c.reply) {
    backend.on("POST", "/api/auth/refresh", *c.reply);
  } else {
    set_backend_url(std::string(kRefusedUrl));
  }
  if (c.store_write_fails) store->fail_writes("SecItemAdd failed: OSStatus -25293");

  const std::string result = answer("refresh_auth_token");
  if (c.expected.ends_with("*")) {
    EXPECT_THAT(result, StartsWith("!" + c.expected.substr(0, c.expected.size() - 1)));
  } else {
    EXPECT_EQ(result, "!" + c.expected);
  }
  std::vector<std::string> lines{"[tavelo] Refreshing auth token..."};
  if (c.error_line) lines.push_back(*c.error_line);
  EXPECT_EQ(out(), lines);

  if (c.forgets) {
    EXPECT_EQ(token_in_store(), std::nullopt);
    EXPECT_EQ(cached_user(), std::nullopt);
  } else {
    EXPECT_EQ(cached_user(), sample_user("u-before"));
    // A refused write leaves no item behind (the old one was removed first).
    EXPECT_EQ(token_in_store(), c.store_write_fails ? std::nullopt : std::optional(old_token));
  }
  EXPECT_EQ(connection(), ConnectionState::Connecting);
}

INSTANTIATE_TEST_SUITE_P(
    Account, RefreshFailures,
    ::testing::Values(
        RefreshFailure{"no_reply", std::nullopt, "Token refresh failed: error *", std::nullopt},
        RefreshFailure{"status_401", Reply::text(401, "token expired"),
                       "Token refresh failed (401 Unauthorized): token expired",
                       "[tavelo] Token refresh error: 401 Unauthorized - token expired", true},
        RefreshFailure{"status_403", Reply::text(403, "nope"),
                       "Token refresh failed (403 Forbidden): nope",
                       "[tavelo] Token refresh error: 403 Forbidden - nope"},
        RefreshFailure{"status_500", Reply::text(500, ""),
                       "Token refresh failed (500 Internal Server Error): ",
                       "[tavelo] Token refresh error: 500 Internal Server Error - "},
        RefreshFailure{"not_the_record", Reply::json(200, R"({"token":"t"})"),
                       "Failed to parse refresh response: error decoding response body: missing "
                       "field `user`*",
                       std::nullopt},
        RefreshFailure{
            "numeric_user_id", Reply::json(200, R"({"token":"t","user":{"id":1,"email":"e"}})"),
            "Failed to parse refresh response: error decoding response body: *", std::nullopt},
        RefreshFailure{"keychain_write", Reply::json(200, kRefreshReply),
                       "Failed to save new token: Keychain error: SecItemAdd failed: OSStatus "
                       "-25293",
                       std::nullopt, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refresh, FailedDeletionAfter401StillClearsTheUser) {
  store->fail_deletes();
  backend.on("POST", "/api/auth/refresh", Reply::text(401, ""));
  EXPECT_EQ(answer("refresh_auth_token"), "!Token refresh failed (401 Unauthorized): ");
  EXPECT_EQ(cached_user(), std::nullopt);
}

// --- ensure_valid_token ---------------------------------------------------------------------

TEST_F(AccountTest, ValidTokenIsReturnedWithoutRequest) {
  const std::string token = token_expiring_in(3600, "valid");
  store_token(token);
  EXPECT_EQ(answer("ensure_valid_token"), json::dump(nlohmann::ordered_json(token)));
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(out().empty());
}

struct EnsureCase {
  const char* name;
  std::string token;
};

class EnsureRefreshes : public AccountTest, public ::testing::WithParamInterface<EnsureCase> {};

TEST_P(EnsureRefreshes, TheDueOrUnreadableTokenAndReturnsTheNewOne) {
  store_token(GetParam().token);
  secret(kNewToken);
  backend.on("POST", "/api/auth/refresh", Reply::json(200, kRefreshReply));
  EXPECT_EQ(answer("ensure_valid_token"), "\"" + kNewToken + "\"");
  EXPECT_THAT(out(), ElementsAre("[tavelo] Token expiring soon, refreshing...",
                                 "[tavelo] Refreshing auth token...",
                                 "[tavelo] Token refreshed successfully"));
  EXPECT_EQ(backend.last_request()->header("Authorization"), "Bearer " + GetParam().token);
  EXPECT_EQ(cached_user(), (AuthUser{"u-2", "e2", "Bo", std::nullopt}));
}

INSTANTIATE_TEST_SUITE_P(Account, EnsureRefreshes,
                         ::testing::Values(EnsureCase{"expiring", token_expiring_in(250, "soon")},
                                           EnsureCase{"expired", token_expiring_in(-5, "gone")},
                                           EnsureCase{"two_parts", "header-SECRET.payload-SECRET"},
                                           EnsureCase{"padded",
                                                      "eyJhbGciOiJIUzI1NiJ9." +
                                                          base64url(R"({"exp":99999999999})") +
                                                          "=.SECRET-pad"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, EnsureValidTokenPassesTheRefreshFailureOn) {
  store_token(token_expiring_in(10, "due"));
  backend.on("POST", "/api/auth/refresh", Reply::text(500, "down"));
  EXPECT_EQ(answer("ensure_valid_token"),
            "!Token refresh failed (500 Internal Server Error): down");
}

// Reads succeed until `good_reads` of them have been made; later ones fail.
class FailingLaterReads final : public storage::PasswordStore {
 public:
  FailingLaterReads(std::shared_ptr<storage::MemoryStore> inner, int good_reads)
      : inner_(std::move(inner)), left_(good_reads) {}
  std::expected<std::string, storage::StorageError> get_password(std::string_view s,
                                                                 std::string_view a) override {
    if (left_-- <= 0) return std::unexpected(storage::StorageError::keychain("gone away"));
    return inner_->get_password(s, a);
  }
  std::expected<void, storage::StorageError> set_password(std::string_view s, std::string_view a,
                                                          std::string_view p) override {
    return inner_->set_password(s, a, p);
  }
  std::expected<void, storage::StorageError> delete_password(std::string_view s,
                                                             std::string_view a) override {
    return inner_->delete_password(s, a);
  }

 private:
  std::shared_ptr<storage::MemoryStore> inner_;
  std::atomic<int> left_;
};

TEST_F(AccountTest, EnsureValidTokenReportsAFailedReadAfterTheRefresh) {
  store_token(token_expiring_in(10, "due"));
  secret(kNewToken);
  // The check and the refresh read the token; the read after the refresh fails.
  storage::ScopedStore flaky(std::make_shared<FailingLaterReads>(store, 2));
  backend.on("POST", "/api/auth/refresh", Reply::json(200, kRefreshReply));
  EXPECT_EQ(answer("ensure_valid_token"),
            "!Failed to get refreshed token: Keychain error: gone away");
  EXPECT_EQ(token_in_store(), kNewToken);
}

}  // namespace
}  // namespace tavelo::app::account_test

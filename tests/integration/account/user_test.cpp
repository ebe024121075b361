// Who is signed in, and signing out.
#include <gmock/gmock.h>

#include <chrono>

#include "account_fixture.hpp"

namespace tavelo::app::account_test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

const std::string kMe =
    R"({"session":{"x":1},"user":{"id":"u-9","email":"kim@example.test","picture":"https://p.test/k"}})";

TEST_F(AccountTest, CachedUserIsReturnedWithoutAskingAnyone) {
  cache_user(AuthUser{"u-1", "e", "N", "p"});
  set_connection(ConnectionState::Connecting);
  EXPECT_EQ(answer("get_current_user"), R"({"id":"u-1","email":"e","name":"N","picture":"p"})");
  EXPECT_EQ(store->get_calls(), 0u);  // not even the keychain
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(connection(), ConnectionState::OnlineReady);
}

TEST_F(AccountTest, CurrentUserFetchedForTheStoredToken) {
  const std::string token = token_expiring_in(3600, "me");
  store_token(token);
  set_connection(ConnectionState::Connecting);
  backend.on("GET", "/api/auth/me", Reply::json(200, kMe));
  EXPECT_EQ(answer("get_current_user"),
            R"({"id":"u-9","email":"kim@example.test","name":null,"picture":"https://p.test/k"})");
  EXPECT_EQ(backend.last_request()->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(cached_user(), (AuthUser{"u-9", "kim@example.test", std::nullopt, "https://p.test/k"}));
  EXPECT_EQ(connection(), ConnectionState::OnlineReady);
  EXPECT_EQ(token_in_store(), token);
  EXPECT_TRUE(out().empty());

  // Cached now: the next call asks nobody.
  backend.clear_requests();
  EXPECT_THAT(answer("get_current_user"), StartsWith(R"({"id":"u-9")"));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AccountTest, CurrentUserWhileOfflineLeavesTheStateLocked) {
  store_token(token_expiring_in(3600, "me"));
  set_connection(ConnectionState::OfflineLocked);
  backend.on("GET", "/api/auth/me", Reply::json(200, kMe));
  EXPECT_THAT(answer("get_current_user"), StartsWith(R"({"id":"u-9")"));
  EXPECT_EQ(connection(), ConnectionState::OfflineLocked);
}

class CurrentUserRefused : public AccountTest, public ::testing::WithParamInterface<int> {};

TEST_P(CurrentUserRefused, ForgetsTheTokenAndAnswersNull) {
  store_token(token_expiring_in(3600, "refused"));
  backend.on("GET", "/api/auth/me", Reply::text(GetParam(), "no such session"));
  EXPECT_EQ(answer("get_current_user"), "null");
  EXPECT_EQ(token_in_store(), std::nullopt);
  EXPECT_EQ(cached_user(), std::nullopt);
  EXPECT_TRUE(out().empty());
  // Later calls have no token to send.
  backend.clear_requests();
  EXPECT_EQ(answer("get_current_user"), "null");
  EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Account, CurrentUserRefused, ::testing::Values(401, 403, 404, 500, 302));

struct CurrentUserFailure {
  const char* name;
  std::optional<Reply> reply;  // none: no reply at all
  std::string expected_start;
};

class CurrentUserFailures : public AccountTest,
                            public ::testing::WithParamInterface<CurrentUserFailure> {};

TEST_P(CurrentUserFailures, KeepTheToken) {
  const std::string token = token_expiring_in(3600, "kept");
  store_token(token);
  set_connection(ConnectionState::Connecting);
  if (GetParam().reply) {
    backend.on("GET", "/api/auth/me", *GetParam().reply);
  } else {
    set_backend_url(std::string(kRefusedUrl));
  }
  EXPECT_THAT(answer("get_current_user"), StartsWith("!" + GetParam().expected_start));
  EXPECT_EQ(token_in_store(), token);
  EXPECT_EQ(cached_user(), std::nullopt);
  EXPECT_EQ(connection(), ConnectionState::Connecting);
  EXPECT_TRUE(out().empty());
}

Reply broken_me() {
  Reply r = Reply::json(200, kMe);
  r.break_after = 8;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Account, CurrentUserFailures,
    ::testing::Values(
        CurrentUserFailure{"no_reply", std::nullopt, "Failed to verify user: error "},
        CurrentUserFailure{"numeric_id", Reply::json(200, R"({"user":{"id":9,"email":"e"}})"),
                           "error decoding response body: invalid type: integer `9`"},
        CurrentUserFailure{"user_twice",
                           Reply::json(200, R"({"user":{"id":"a","email":"e"},"user":null})"),
                           "error decoding response body: duplicate field `user`"},
        CurrentUserFailure{"bare_user", Reply::json(200, R"({"id":"a","email":"e"})"),
                           "error decoding response body: missing field `user`"},
        CurrentUserFailure{"breaks_off", broken_me(), "error reading response body: "}),
    [](const auto& info) { return std::string(info.param.name); });

// --- sign_out -------------------------------------------------------------------------------

TEST_F(AccountTest, SignOutTellsTheBackendThenForgetsLocally) {
  const std::string token = token_expiring_in(3600, "bye");
  store_token(token);
  cache_user(sample_user());
  set_connection(ConnectionState::OnlineReady);
  backend.on("POST", "/api/auth/logout", Reply::text(500, "whatever"));
  EXPECT_EQ(answer("sign_out"), "null");
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.last_request()->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(token_in_store(), std::nullopt);
  EXPECT_EQ(cached_user(), std::nullopt);
  EXPECT_EQ(connection(), ConnectionState::OnlineReady);
  EXPECT_EQ(out(), std::vector<std::string>{"[tavelo] User signed out"});
}

TEST_F(AccountTest, SignOutWithoutTokenSendsNothing) {
  cache_user(sample_user());
  store->fail_deletes();  // a failed deletion changes nothing either
  EXPECT_EQ(answer("sign_out"), "null");
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(cached_user(), std::nullopt);
  EXPECT_EQ(out(), std::vector<std::string>{"[tavelo] User signed out"});
}

TEST_F(AccountTest, SignOutWithUnreachableBackendStillSignsOut) {
  store_token(token_expiring_in(3600, "bye"));
  cache_user(sample_user());
  set_backend_url(std::string(kRefusedUrl));
  EXPECT_EQ(answer("sign_out"), "null");
  EXPECT_EQ(token_in_store(), std::nullopt);
  EXPECT_EQ(cached_user(), std::nullopt);
}

TEST_F(AccountTest, SignOutGivesUpOnASilentBackendAfterFiveSeconds) {
  store_token(token_expiring_in(3600, "bye"));
  cache_user(sample_user());
  set_connection(ConnectionState::Connecting);
  backend.on("POST", "/api/auth/logout", Reply::silent());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(answer("sign_out"), "null");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // it answers; it does not hang
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(token_in_store(), std::nullopt);
  EXPECT_EQ(cached_user(), std::nullopt);
  EXPECT_EQ(connection(), ConnectionState::Connecting);
}

}  // namespace
}  // namespace tavelo::app::account_test

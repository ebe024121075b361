// Sign-in with Google through the backend service: the consent address and the code exchange.
#include <gmock/gmock.h>

#include "account_fixture.hpp"

namespace tavelo::app::account_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SignIn : public AccountTest {
 protected:
  std::string auth_url() const { return backend.url() + "/api/auth/google"; }
  std::string callback_url() const { return backend.url() + "/api/auth/google/callback"; }
};

TEST_F(SignIn, AuthUrlPassesOnExactlyUrlAndState) {
  backend.on(
      "GET", "/api/auth/google",
      Reply::json(200, R"({"expiresIn":600,"state":"st-1","url":"https://consent.test/a?b=c"})"));
  EXPECT_EQ(answer("get_google_auth_url"),
            R"({"url":"https://consent.test/a?b=c","state":"st-1"})");
  EXPECT_THAT(out(), ElementsAre("[tavelo] Getting Google auth URL from: " + auth_url()));
}

struct AuthUrlFailure {
  const char* name;
  Reply reply;
  std::string expected;  // the error sentence, or its start when it ends with "*"
  std::vector<std::string> lines;
};

class AuthUrlFailures : public SignIn, public ::testing::WithParamInterface<AuthUrlFailure> {};

TEST_P(AuthUrlFailures, GiveTheirSentences) {
  const auto& c = GetParam();
  backend.on("GET", "/api/auth/google", c.reply);
  const std::string result = answer("get_google_auth_url");
  if (c.expected.ends_with("*")) {
    EXPECT_THAT(result, StartsWith("!" + c.expected.substr(0, c.expected.size() - 1)));
  } else {
    EXPECT_EQ(result, "!" + c.expected);
  }
  std::vector<std::string> lines{"[tavelo] Getting Google auth URL from: " + auth_url()};
  lines.insert(lines.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(out(), lines);
}

Reply broken_body(int status) {
  Reply r = Reply::text(status, "a longer reply body");
  r.break_after = 4;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Account, AuthUrlFailures,
    ::testing::Values(
        AuthUrlFailure{"status",
                       Reply::text(503, "maintenance"),
                       "Failed to get Google auth URL: 503 Service Unavailable - maintenance",
                       {"[tavelo] Google auth URL error: 503 Service Unavailable - maintenance"}},
        AuthUrlFailure{"status_unreadable_body",
                       broken_body(500),
                       "Failed to get Google auth URL: 500 Internal Server Error - ",
                       {"[tavelo] Google auth URL error: 500 Internal Server Error - "}},
        AuthUrlFailure{"missing_state",
                       Reply::json(200, R"({"url":"u"})"),
                       "error decoding response body: missing field `state`*",
                       {}},
        AuthUrlFailure{"state_twice",
                       Reply::json(200, R"({"url":"u","state":"a","state":"b"})"),
                       "error decoding response body: duplicate field `state`*",
                       {}},
        AuthUrlFailure{"body_breaks_off", broken_body(200), "error reading response body: *", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignIn, AuthUrlWithoutReply) {
  set_backend_url(std::string(kRefusedUrl));
  EXPECT_THAT(answer("get_google_auth_url"), StartsWith("!Failed to get auth URL: error "));
  EXPECT_EQ(out().size(), 1u);
}

const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjF9.SECRET-signin-token";

TEST_F(SignIn, CallbackStoresTokenCachesUserAndReturnsIt) {
  secret(kToken);
  const std::string code = "4/0Ab-SECRET-code";
  secret(code);
  set_connection(ConnectionState::Connecting);
  backend.on("POST", "/api/auth/google/callback",
             Reply::json(200, R"({"refreshToken":"r","token":")" + kToken +
                                  R"(","user":{"picture":null,"email":"ada@example.test",)"
                                  R"("id":"u-1","role":"admin"},"expiresAt":1})"));
  EXPECT_EQ(answer("google_auth_callback", R"({"code":")" + code + R"("})"),
            R"({"id":"u-1","email":"ada@example.test","name":null,"picture":null})");
  EXPECT_THAT(out(), ElementsAre("[tavelo] Sending auth callback to: " + callback_url(),
                                 "[tavelo] Code length: 17",
                                 "[tavelo] Auth callback response status: 200 OK"));
  EXPECT_EQ(token_in_store(), kToken);
  EXPECT_EQ(cached_user(), (AuthUser{"u-1", "ada@example.test", std::nullopt, std::nullopt}));
  EXPECT_EQ(connection(), ConnectionState::OnlineReady);
}

TEST_F(SignIn, SecondSignInReplacesTokenAndUser) {
  for (const char* id : {"u-first", "u-second"}) {
    const std::string token = std::string("tok-SECRET-") + id;
    secret(token);
    backend.on("POST", "/api/auth/google/callback",
               Reply::json(200, R"({"token":")" + token + R"(","user":{"id":")" + id +
                                    R"(","email":"e","name":"N","picture":"p"}})"));
    EXPECT_THAT(answer("google_auth_callback", R"({"code":"c-SECRET-x"})"), HasSubstr(id));
    EXPECT_EQ(token_in_store(), token);
    EXPECT_EQ(cached_user(), (AuthUser{id, "e", "N", "p"}));
  }
  EXPECT_EQ(store->item_count(), 2u);  // the token and the language-model key, nothing else
}

struct CallbackFailure {
  const char* name;
  Reply reply;
  std::string expected;  // the sentence, or its start when it ends with "*"
  std::vector<std::string> lines_after_status;
};

class CallbackFailures : public SignIn, public ::testing::WithParamInterface<CallbackFailure> {};

TEST_P(CallbackFailures, StoreNothingAndKeepTheCachedUser) {
  const auto& c = GetParam();
  secret("c-SECRET-code-9");
  cache_user(sample_user("u-before"));
  set_connection(ConnectionState::Connecting);
  backend.on("POST", "/api/auth/google/callback", c.reply);
  const std::string result = answer("google_auth_callback", R"({"code":"c-SECRET-code-9"})");
  if (c.expected.ends_with("*")) {
    EXPECT_THAT(result, StartsWith("!" + c.expected.substr(0, c.expected.size() - 1)));
  } else {
    EXPECT_EQ(result, "!" + c.expected);
  }
  const auto lines = out();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), c.lines_after_status);
  EXPECT_EQ(token_in_store(), std::nullopt);
  EXPECT_EQ(cached_user(), sample_user("u-before"));
  EXPECT_EQ(connection(), ConnectionState::Connecting);
}

INSTANTIATE_TEST_SUITE_P(
    Account, CallbackFailures,
    ::testing::Values(
        CallbackFailure{"code_refused",
                        Reply::text(400, "code already used"),
                        "Authentication failed (400 Bad Request): code already used",
                        {"[tavelo] Auth callback error: 400 Bad Request - code already used"}},
        // The service's words reach the page; the console line leaves the code out.
        CallbackFailure{"code_echoed",
                        Reply::text(401, "bad code c-SECRET-code-9"),
                        "Authentication failed (401 Unauthorized): bad code c-SECRET-code-9",
                        {"[tavelo] Auth callback error: 401 Unauthorized - bad code [redacted]"}},
        CallbackFailure{"numeric_user_id",
                        Reply::json(200, R"({"token":"tok-SECRET-n","user":{"id":5,"email":"e"}})"),
                        "error decoding response body: invalid type: integer `5`*",
                        {}},
        CallbackFailure{"user_missing",
                        Reply::json(200, R"({"token":"tok-SECRET-n"})"),
                        "error decoding response body: missing field `user`*",
                        {}},
        CallbackFailure{"token_twice",
                        Reply::json(200, R"({"token":"tok-SECRET-n","token":"tok-SECRET-n",)"
                                         R"("user":{"id":"u","email":"e"}})"),
                        "error decoding response body: duplicate field `token`*",
                        {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignIn, CallbackWithoutReply) {
  secret("c-SECRET-code-0");
  set_backend_url(std::string(kRefusedUrl));
  EXPECT_THAT(answer("google_auth_callback", R"({"code":"c-SECRET-code-0"})"),
              StartsWith("!Auth callback failed: error "));
  EXPECT_EQ(out().size(), 2u);  // the URL and the code length; no status
}

TEST_F(SignIn, RefusedKeychainWriteCachesNobody) {
  secret(kToken);
  store->fail_writes("SecItemAdd failed: OSStatus -25308");
  set_connection(ConnectionState::Connecting);
  backend.on("POST", "/api/auth/google/callback",
             Reply::json(200, R"({"token":")" + kToken + R"(","user":{"id":"u-1","email":"e"}})"));
  EXPECT_EQ(answer("google_auth_callback", R"({"code":"c"})"),
            "!Keychain error: SecItemAdd failed: OSStatus -25308");
  EXPECT_EQ(cached_user(), std::nullopt);
  EXPECT_EQ(connection(), ConnectionState::Connecting);
}

TEST_F(SignIn, CallbackRequiresCode) {
  EXPECT_EQ(answer("google_auth_callback", R"({"deviceInfo":"x"})"),
            "!invalid args `code` for command `google_auth_callback`: command "
            "google_auth_callback missing required key code");
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace tavelo::app::account_test

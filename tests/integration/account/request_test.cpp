// What each backend request looks like on the wire: method, target, the Authorization and
// Content-Type headers, and the body byte for byte.
#include <gmock/gmock.h>

#include "account_fixture.hpp"
#include "net/endpoints.hpp"
#include "net/transfer.hpp"

namespace tavelo::app::account_test {
namespace {

// Auth says whether Authorization must carry the stored token or be absent altogether.
enum class Auth { StoredToken, None };

// One command's request. route is what the fake matches and target what it must receive. body is
// the exact bytes, and empty means no body. json_body says whether Content-Type must be
// application/json or absent.
struct Shape {
  const char* name;
  std::string command;
  std::string args;
  std::string method;
  std::string route;  // the scripted path (with its query when it has one)
  Reply reply;
  std::string target;
  std::string body;
  Auth auth;
  bool json_body;
};

// The callback and refresh reply. Its new token is registered as a secret in each shape test.
const std::string kCallbackReply =
    R"({"token":"tok-SECRET-new","user":{"id":"u-1","email":"ada@example.test"}})";
const std::string kSession = session_json("s1");

class RequestShapes : public AccountTest, public ::testing::WithParamInterface<Shape> {};

// A one-hour token is stored, and each command must then send exactly one request. An added
// refresh or retry would fail the count.
TEST_P(RequestShapes, GoOutExactly) {
  const auto& c = GetParam();
  const std::string token = token_expiring_in(3600, "shape");
  store_token(token);
  // The new token and the sign-in code are registered for the fixture's end-of-test console check.
  secret("tok-SECRET-new");
  secret("c-SECRET-1");
  backend.on(c.method, c.route, c.reply);

  auto result = call(c.command, c.args);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(backend.requests().size(), 1u);
  const auto request = *backend.last_request();
  EXPECT_EQ(request.method, c.method);
  EXPECT_EQ(request.target, c.target);
  EXPECT_EQ(request.body, c.body);
  if (c.auth == Auth::StoredToken) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
    // The bearer must appear in exactly one Authorization header, never twice.
    EXPECT_EQ(request.header_count("Authorization"), 1u);
  } else {
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
  if (c.json_body) {
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  } else {
    EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  }
}

// deviceInfo defaults to "Tavelo Desktop" when absent or null, but an empty string is sent as
// given. Refresh ignores its arguments. Update always sends both keys, null when not given.
// Summary messages are sent with their keys in sorted order and unknown keys dropped. History
// defaults to limit 20 and offset 0, and passes 4294967295 through unchanged. A session id is
// percent-encoded as a single path segment, so "/", "?", " ", "#" and "%" cannot change the path.
INSTANTIATE_TEST_SUITE_P(
    Account, RequestShapes,
    ::testing::Values(
        Shape{"health", "check_connectivity", "{}", "GET", "/api/health", Reply::text(200, ""),
              "/api/health", "", Auth::None, false},
        Shape{"auth_url", "get_google_auth_url", "{}", "GET", "/api/auth/google",
              Reply::json(200, R"({"url":"https://consent.test/x","state":"st"})"),
              "/api/auth/google", "", Auth::None, false},
        Shape{"callback_default_device", "google_auth_callback", R"({"code":"c-SECRET-1"})", "POST",
              "/api/auth/google/callback", Reply::json(200, kCallbackReply),
              "/api/auth/google/callback", R"({"code":"c-SECRET-1","deviceInfo":"Tavelo Desktop"})",
              Auth::None, true},
        Shape{"callback_empty_device", "google_auth_callback",
              R"({"code":"c-SECRET-1","deviceInfo":""})", "POST", "/api/auth/google/callback",
              Reply::json(200, kCallbackReply), "/api/auth/google/callback",
              R"({"code":"c-SECRET-1","deviceInfo":""})", Auth::None, true},
        Shape{"callback_empty_code", "google_auth_callback",
              R"({"code":"","deviceInfo":"Desk \"7\""})", "POST", "/api/auth/google/callback",
              Reply::json(200, kCallbackReply), "/api/auth/google/callback",
              R"({"code":"","deviceInfo":"Desk \"7\""})", Auth::None, true},
        Shape{"refresh", "refresh_auth_token", "{}", "POST", "/api/auth/refresh",
              Reply::json(200, kCallbackReply), "/api/auth/refresh",
              R"({"deviceInfo":"Tavelo Desktop"})", Auth::StoredToken, true},
        Shape{"refresh_ignores_arguments", "refresh_auth_token", R"({"deviceInfo":"other"})",
              "POST", "/api/auth/refresh", Reply::json(200, kCallbackReply), "/api/auth/refresh",
              R"({"deviceInfo":"Tavelo Desktop"})", Auth::StoredToken, true},
        Shape{"current_user", "get_current_user", "{}", "GET", "/api/auth/me",
              Reply::json(200, R"({"user":{"id":"u-1","email":"e"}})"), "/api/auth/me", "",
              Auth::StoredToken, false},
        Shape{"sign_out", "sign_out", "{}", "POST", "/api/auth/logout", Reply::text(200, ""),
              "/api/auth/logout", "", Auth::StoredToken, false},
        Shape{"create_default_device", "create_backend_session", "{}", "POST", "/api/sessions",
              Reply::json(201, kSession), "/api/sessions", R"({"deviceInfo":"Tavelo Desktop"})",
              Auth::StoredToken, true},
        Shape{"create_null_device", "create_backend_session", R"({"deviceInfo":null})", "POST",
              "/api/sessions", Reply::json(201, kSession), "/api/sessions",
              R"({"deviceInfo":"Tavelo Desktop"})", Auth::StoredToken, true},
        Shape{"create_empty_device", "create_backend_session", R"({"deviceInfo":""})", "POST",
              "/api/sessions", Reply::json(201, kSession), "/api/sessions", R"({"deviceInfo":""})",
              Auth::StoredToken, true},
        Shape{"update_nothing_given", "update_backend_session", R"({"sessionId":"s1"})", "PATCH",
              "/api/sessions/s1", Reply::json(200, kSession), "/api/sessions/s1",
              R"({"end":null,"incrementMessageCount":null})", Auth::StoredToken, true},
        Shape{"update_false_and_negative", "update_backend_session",
              R"({"incrementMessageCount":-3,"endSession":false,"sessionId":"s1"})", "PATCH",
              "/api/sessions/s1", Reply::json(200, kSession), "/api/sessions/s1",
              R"({"end":false,"incrementMessageCount":-3})", Auth::StoredToken, true},
        Shape{"update_null_end", "update_backend_session",
              R"({"sessionId":"s1","endSession":null,"incrementMessageCount":2})", "PATCH",
              "/api/sessions/s1", Reply::json(200, kSession), "/api/sessions/s1",
              R"({"end":null,"incrementMessageCount":2})", Auth::StoredToken, true},
        Shape{"end", "end_backend_session", R"({"sessionId":"s1"})", "PATCH", "/api/sessions/s1",
              Reply::json(200, kSession), "/api/sessions/s1",
              R"({"end":true,"incrementMessageCount":null})", Auth::StoredToken, true},
        Shape{"history_defaults", "get_session_history", "{}", "GET",
              "/api/sessions?limit=20&offset=0",
              Reply::json(200, R"({"sessions":[],"total":0,"limit":20,"offset":0})"),
              "/api/sessions?limit=20&offset=0", "", Auth::StoredToken, false},
        Shape{"history_zero_and_offset", "get_session_history", R"({"limit":0,"offset":40})", "GET",
              "/api/sessions?limit=0&offset=40",
              Reply::json(200, R"({"sessions":[],"total":0,"limit":0,"offset":40})"),
              "/api/sessions?limit=0&offset=40", "", Auth::StoredToken, false},
        Shape{"history_largest_limit", "get_session_history",
              R"({"limit":4294967295,"offset":null})", "GET",
              "/api/sessions?limit=4294967295&offset=0",
              Reply::json(200, R"({"sessions":[],"total":0,"limit":1,"offset":0})"),
              "/api/sessions?limit=4294967295&offset=0", "", Auth::StoredToken, false},
        Shape{"by_id_one_segment", "get_session_by_id", R"({"sessionId":"a/b?c d#e%"})", "GET",
              "/api/sessions/a%2Fb%3Fc%20d%23e%25", Reply::json(200, kSession),
              "/api/sessions/a%2Fb%3Fc%20d%23e%25", "", Auth::StoredToken, false},
        Shape{"rename_empty_title", "rename_session", R"({"sessionId":"s1","title":""})", "PATCH",
              "/api/sessions/s1", Reply::json(200, kSession), "/api/sessions/s1", R"({"title":""})",
              Auth::StoredToken, true},
        Shape{"rename_title_kept_as_is", "rename_session",
              R"({"title":" Weekly \"sync\" é ","sessionId":"s1"})", "PATCH", "/api/sessions/s1",
              Reply::json(200, kSession), "/api/sessions/s1", R"({"title":" Weekly \"sync\" é "})",
              Auth::StoredToken, true},
        Shape{"delete", "delete_session", R"({"sessionId":"s-9"})", "DELETE", "/api/sessions/s-9",
              Reply::text(204, ""), "/api/sessions/s-9", "", Auth::StoredToken, false},
        Shape{
            "summary_messages_sorted", "end_session_with_summary",
            R"({"sessionId":"s1","messages":[{"role":"user","content":"hi\n"},)"
            R"({"content":"yo","extra":1,"role":"assistant"}],"transcript":"them: hello"})",
            "POST", "/api/sessions/s1/summarize", Reply::json(200, "{}"),
            "/api/sessions/s1/summarize",
            R"({"messages":[{"content":"hi\n","role":"user"},{"content":"yo","role":"assistant"}],)"
            R"("transcript":"them: hello"})",
            Auth::StoredToken, true},
        Shape{"summary_empty_no_transcript", "end_session_with_summary",
              R"({"sessionId":"x/y","messages":[],"transcript":null})", "POST",
              "/api/sessions/x%2Fy/summarize", Reply::json(200, "{}"),
              "/api/sessions/x%2Fy/summarize", R"({"messages":[],"transcript":null})",
              Auth::StoredToken, true},
        Shape{"summary_empty_transcript", "end_session_with_summary",
              R"({"sessionId":"s1","messages":[],"transcript":""})", "POST",
              "/api/sessions/s1/summarize", Reply::json(200, "{}"), "/api/sessions/s1/summarize",
              R"({"messages":[],"transcript":""})", Auth::StoredToken, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The session commands send the placeholder token when none can be read.
struct PlaceholderCase {
  // One session command whose request must still go out when no token can be read.
  const char* name;
  std::string command;
  std::string args;
  std::string method;
  std::string route;
  Reply reply;
};

class PlaceholderBearer : public AccountTest,
                          public ::testing::WithParamInterface<PlaceholderCase> {};

// Each case runs twice, once with an empty store and once with failing reads. Both times exactly
// one request must carry the placeholder bearer.
TEST_P(PlaceholderBearer, SentWhenNoTokenIsStoredOrTheStoreFails) {
  const auto& c = GetParam();
  backend.on(c.method, c.route, c.reply);
  for (bool store_fails : {false, true}) {
    SCOPED_TRACE(store_fails ? "read fails" : "no token");
    store->fail_reads(store_fails ? std::optional<std::string>("locked") : std::nullopt);
    // Clearing the log makes the second pass count only its own request.
    backend.clear_requests();
    auto result = call(c.command, c.args);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.last_request()->header("Authorization"),
              "Bearer " + net::placeholder_token());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Account, PlaceholderBearer,
    ::testing::Values(
        PlaceholderCase{"create", "create_backend_session", "{}", "POST", "/api/sessions",
                        Reply::json(200, kSession)},
        PlaceholderCase{"update", "update_backend_session", R"({"sessionId":"s1"})", "PATCH",
                        "/api/sessions/s1", Reply::json(200, kSession)},
        PlaceholderCase{"end", "end_backend_session", R"({"sessionId":"s1"})", "PATCH",
                        "/api/sessions/s1", Reply::json(200, kSession)},
        PlaceholderCase{"history", "get_session_history", "{}", "GET",
                        "/api/sessions?limit=20&offset=0",
                        Reply::json(200, R"({"sessions":[],"total":0,"limit":20,"offset":0})")},
        PlaceholderCase{"by_id", "get_session_by_id", R"({"sessionId":"s1"})", "GET",
                        "/api/sessions/s1", Reply::json(200, kSession)},
        PlaceholderCase{"rename", "rename_session", R"({"sessionId":"s1","title":"t"})", "PATCH",
                        "/api/sessions/s1", Reply::json(200, kSession)},
        PlaceholderCase{"delete", "delete_session", R"({"sessionId":"s1"})", "DELETE",
                        "/api/sessions/s1", Reply::text(200, "")}),
    [](const auto& info) { return std::string(info.param.name); });

// The commands that need the stored token send nothing without one.
struct NoTokenCase {
  // A command that needs the stored token, its arguments, and the answer it must give without one.
  std::string command;
  std::string args;
  std::string expected;  // the answer, or "!" and the sentence
};

class WithoutStoredToken : public AccountTest, public ::testing::WithParamInterface<NoTokenCase> {};

// An empty store and failing reads must give the same answer. Across both passes, no request may
// reach the backend.
TEST_P(WithoutStoredToken, SendNothing) {
  for (bool store_fails : {false, true}) {
    SCOPED_TRACE(store_fails ? "read fails" : "no token");
    store->fail_reads(store_fails ? std::optional<std::string>("locked") : std::nullopt);
    EXPECT_EQ(answer(GetParam().command, GetParam().args), GetParam().expected);
  }
  EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Account, WithoutStoredToken,
    ::testing::Values(
        NoTokenCase{"refresh_auth_token", "{}", "!No auth token found. Please sign in."},
        NoTokenCase{"ensure_valid_token", "{}", "!No auth token found. Please sign in."},
        NoTokenCase{"get_current_user", "{}", "null"}, NoTokenCase{"sign_out", "{}", "null"},
        NoTokenCase{"end_session_with_summary", R"({"sessionId":"s1","messages":[]})",
                    "!Not authenticated. Please sign in again."}));

// An empty stored token is used as it is, not replaced by the placeholder.
TEST_F(AccountTest, EmptyStoredTokenIsSentAsBearerWithNothingAfterIt) {
  store_token("");
  backend.on("PATCH", "/api/sessions/s1", Reply::json(200, kSession));
  ASSERT_TRUE(call("end_backend_session", R"({"sessionId":"s1"})"));
  const auto request = backend.last_request();
  ASSERT_TRUE(request);
  // A receiver may drop white space at the end of a field value, so "Bearer " can arrive as
  // "Bearer"; nothing may follow it either way.
  EXPECT_THAT(request->header("Authorization"),
              ::testing::AnyOf(::testing::Optional(std::string("Bearer ")),
                               ::testing::Optional(std::string("Bearer"))));
}

// The base URL and the path are joined as they are, so a trailing slash gives "//api/..." for both
// session and health requests. The console line shows the same doubled slash.
TEST_F(AccountTest, BaseUrlEndingInSlashKeepsTheDoubleSlash) {
  set_backend_url(backend.url() + "/");
  backend.on("GET", "//api/sessions/s1", Reply::json(200, kSession));
  backend.on("GET", "//api/health", Reply::text(200, ""));
  ASSERT_TRUE(call("get_session_by_id", R"({"sessionId":"s1"})"));
  EXPECT_EQ(answer("check_connectivity"), "true");
  auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "//api/sessions/s1");
  EXPECT_EQ(requests[1].target, "//api/health");
  EXPECT_THAT(out(), ::testing::Contains("[tavelo] Checking connectivity: " + backend.url() +
                                         "//api/health"));
}

// update_settings replaces backend_url, and the next request goes to the new address. The first
// answer proves the old address was in use before.
TEST_F(AccountTest, ChangedBackendUrlIsUsedByTheNextRequest) {
  FakeBackend other;
  other.on("GET", "/api/sessions/s1", Reply::json(200, session_json("from-other")));
  backend.on("GET", "/api/sessions/s1", Reply::json(200, session_json("from-first")));
  ASSERT_THAT(answer("get_session_by_id", R"({"sessionId":"s1"})"),
              ::testing::HasSubstr("from-first"));
  const std::string settings = R"({"settings":{"mic_enabled":true,"system_audio_enabled":true,)"
                               R"("mic_gain":1.0,"system_audio_gain":1.0,"backend_url":")" +
                               other.url() + R"(","dev_direct_openai":false}})";
  ASSERT_EQ(answer("update_settings", settings), "null");
  EXPECT_THAT(answer("get_session_by_id", R"({"sessionId":"s1"})"),
              ::testing::HasSubstr("from-other"));
}

// Headers are held back 300 ms, so the URL changes while the first request is in flight. The
// answer must still come from the first backend, and the other backend must see nothing.
TEST_F(AccountTest, RequestInFlightKeepsTheBaseUrlItCopied) {
  FakeBackend other;
  other.on("GET", "/api/sessions/s1", Reply::json(200, session_json("from-other")));
  Reply slow = Reply::json(200, session_json("from-first"));
  slow.delay_before_headers = std::chrono::milliseconds(300);
  backend.on("GET", "/api/sessions/s1", slow);

  std::optional<shell::Answer> first;
  std::thread caller([&] { first = call("get_session_by_id", R"({"sessionId":"s1"})"); });
  // Waiting for the request to arrive guarantees the change comes after it was sent. Without the
  // wait, the change could win the race and the test would prove nothing.
  ASSERT_TRUE(backend.wait_for_requests(1));
  set_backend_url(other.url());
  caller.join();
  ASSERT_TRUE(first && *first);
  EXPECT_THAT(**first, ::testing::HasSubstr("from-first"));
  EXPECT_TRUE(other.requests().empty());
}

// A client that cannot be created: the command fails with the client's own text alone, and
// prints only what comes before the client (the keychain line of session creation), never the
// lines about the request it did not make.
struct NoClientCase {
  // One command run with client creation made to fail. store_token says whether a token is stored
  // first, and lines are the exact console lines expected.
  const char* command;
  const char* args;
  bool store_token;
  std::vector<std::string> lines;
};

class WithoutAClient : public AccountTest, public ::testing::WithParamInterface<NoClientCase> {
 protected:
  // Every client creation fails with kReason for this suite. TearDown clears that again, so later
  // tests build clients normally.
  void SetUp() override { net::detail::set_handle_failure_for_testing(kReason); }
  void TearDown() override {
    net::detail::set_handle_failure_for_testing(std::nullopt);
    AccountTest::TearDown();
  }
  static constexpr const char* kReason = "error building HTTP client: out of memory";
};

// The 60-second token counts as expiring soon, so ensure_valid_token prints its refresh line
// before it needs a client. Session creation prints its length line first.
TEST_P(WithoutAClient, FailsWithTheClientTextAndPrintsNothingOfTheRequest) {
  const auto& c = GetParam();
  if (c.store_token) store_token(token_expiring_in(60));
  EXPECT_EQ(answer(c.command, c.args), std::string("!") + kReason);
  EXPECT_EQ(out(), c.lines);
  EXPECT_TRUE(backend.requests().empty());
}

// The expected length comes from another token made the same way; only the length of the stored
// one is printed.
INSTANTIATE_TEST_SUITE_P(
    Account, WithoutAClient,
    ::testing::Values(NoClientCase{"get_google_auth_url", "{}", false, {}},
                      NoClientCase{"google_auth_callback", R"({"code":"c-1"})", false, {}},
                      NoClientCase{"refresh_auth_token", "{}", true, {}},
                      NoClientCase{"ensure_valid_token",
                                   "{}",
                                   true,
                                   {"[tavelo] Token expiring soon, refreshing..."}},
                      NoClientCase{"create_backend_session",
                                   "{}",
                                   true,
                                   {"[tavelo] Got auth token from keychain (length: " +
                                    std::to_string(token_expiring_in(60).size()) + ")"}}),
    [](const auto& info) { return std::string(info.param.command); });

}  // namespace
}  // namespace tavelo::app::account_test

// Creating a backend session, step by step: the model of every backend request.
#include <gmock/gmock.h>

#include "account_fixture.hpp"
#include "net/endpoints.hpp"

namespace tavelo::app::account_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// url() is the full session address as the console line prints it.
class CreateSession : public AccountTest {
 protected:
  std::string url() const { return backend.url() + "/api/sessions"; }
};

// The reply omits endedAt, title, summary, keyPoints, summarizedAt and durationSecs, and adds an
// undeclared "owner". The answer gives the omitted fields null, except keyPoints, which becomes an
// empty list, and it drops "owner".
TEST_F(CreateSession, WorkedExampleLineByLine) {
  const std::string token = token_expiring_in(3600, "worked");
  store_token(token);
  backend.on("POST", "/api/sessions",
             Reply::json(201, R"({"id":"sess-42","startedAt":"2024-05-01T10:00:00Z",)"
                              R"("deviceInfo":"Tavelo Desktop","messageCount":0,"owner":"x"})"));

  // 1-2: base URL, then the token from the keychain (its length only).
  // 3-6: a fresh client, the URL, the request.
  // 7: the status. 8-9: success, decoded. 10: the id.
  EXPECT_EQ(answer("create_backend_session"),
            R"({"id":"sess-42","startedAt":"2024-05-01T10:00:00Z","endedAt":null,)"
            R"("deviceInfo":"Tavelo Desktop","messageCount":0,"title":null,"summary":null,)"
            R"("keyPoints":[],"summarizedAt":null,"durationSecs":null})");
  // Only the token's length reaches the console, never the token.
  EXPECT_THAT(out(), ElementsAre(fmt::format("[tavelo] Got auth token from keychain (length: {})",
                                             token.size()),
                                 "[tavelo] Creating backend session at: " + url(),
                                 "[tavelo] Create session response status: 201 Created",
                                 "[tavelo] Backend session created: sess-42"));
  EXPECT_TRUE(err().empty());

  const auto request = backend.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/api/sessions");
  // The stored token goes out unchanged after "Bearer ".
  EXPECT_EQ(request->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(request->header("Content-Type"), "application/json");
  // With no arguments, deviceInfo defaults to "Tavelo Desktop".
  EXPECT_EQ(request->body, R"({"deviceInfo":"Tavelo Desktop"})");
}

// read_failure set makes every read fail with that text. debug_form is how the resulting error
// prints in the console line, with its kind and its quoted text.
struct KeychainCase {
  const char* name;
  std::optional<std::string> read_failure;  // none: no item stored
  std::string debug_form;
};

class CreateSessionKeychain : public CreateSession,
                              public ::testing::WithParamInterface<KeychainCase> {};

// A failed read is not fatal. The request is still sent with the placeholder token, and the
// failure line takes the place of the length line.
TEST_P(CreateSessionKeychain, FailedReadIsReportedAndThePlaceholderIsSent) {
  store->fail_reads(GetParam().read_failure);
  backend.on("POST", "/api/sessions", Reply::json(200, session_json("s-ph")));
  ASSERT_TRUE(call("create_backend_session"));
  EXPECT_THAT(out(), ElementsAre("[tavelo] Failed to get auth token from keychain: " +
                                     GetParam().debug_form + ", using placeholder token",
                                 "[tavelo] Creating backend session at: " + url(),
                                 "[tavelo] Create session response status: 200 OK",
                                 "[tavelo] Backend session created: s-ph"));
  EXPECT_EQ(backend.last_request()->header("Authorization"), "Bearer " + net::placeholder_token());
}

INSTANTIATE_TEST_SUITE_P(
    Account, CreateSessionKeychain,
    ::testing::Values(KeychainCase{"missing", std::nullopt,
                                   R"(NotFound("auth-token not found in keychain"))"},
                      KeychainCase{"refused", std::string("locked \"login\" keyring"),
                                   R"(Keychain("locked \"login\" keyring"))"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused connection gives the sentence followed by the client's own text. The console keeps
// only the two lines written before the request: no status line and no failure line.
TEST_F(CreateSession, NoReplyGivesTheNetworkErrorSentenceAndNoLine) {
  store_token("tok-SECRET-a");
  set_backend_url(std::string(kRefusedUrl));
  const std::string result = answer("create_backend_session");
  const std::string prefix = "!Failed to create session (network error): ";
  ASSERT_THAT(result, StartsWith(prefix));
  EXPECT_GT(result.size(), prefix.size());  // the client's own text follows
  // 12 is the length of "tok-SECRET-a".
  EXPECT_THAT(out(), ElementsAre("[tavelo] Got auth token from keychain (length: 12)",
                                 "[tavelo] Creating backend session at: " +
                                     std::string(kRefusedUrl) + "/api/sessions"));
}

// One status case: the code, its printed reason, and whether creation must succeed.
struct StatusCase {
  int status;
  std::string status_text;
  bool success;
};

class CreateSessionStatus : public CreateSession,
                            public ::testing::WithParamInterface<StatusCase> {};

// No token is stored in these cases, so the first line is always the keychain failure. Only 200 to
// 299 succeed; 299 against 300 pins the edge, and 599 has no known reason.
TEST_P(CreateSessionStatus, OnlyTwoHundredToTwoNinetyNineSucceed) {
  const auto& c = GetParam();
  // Failure bodies are plain text containing quotes, to show the answer and the line repeat the
  // body as it came.
  backend.on("POST", "/api/sessions",
             c.success ? Reply::json(c.status, session_json("s-ok"))
                       : Reply::text(c.status, "backend says \"no\""));
  const std::string result = answer("create_backend_session");
  const std::string status_line = "[tavelo] Create session response status: " + c.status_text;
  if (c.success) {
    EXPECT_THAT(result, StartsWith(R"({"id":"s-ok")"));
    EXPECT_THAT(out(), ElementsAre(StartsWith("[tavelo] Failed to get auth token"),
                                   StartsWith("[tavelo] Creating backend session at: "),
                                   status_line, "[tavelo] Backend session created: s-ok"));
  } else {
    // The answer puts the status in parentheses, then a colon and the body. The console line
    // instead joins status and body with " - ".
    EXPECT_EQ(result, "!Failed to create session (" + c.status_text + "): backend says \"no\"");
    EXPECT_THAT(
        out(),
        ElementsAre(StartsWith("[tavelo] Failed to get auth token"),
                    StartsWith("[tavelo] Creating backend session at: "), status_line,
                    "[tavelo] Create session failed: " + c.status_text + " - backend says \"no\""));
  }
}

INSTANTIATE_TEST_SUITE_P(Account, CreateSessionStatus,
                         ::testing::Values(StatusCase{200, "200 OK", true},
                                           StatusCase{201, "201 Created", true},
                                           StatusCase{299, "299 <unknown status code>", true},
                                           StatusCase{300, "300 Multiple Choices", false},
                                           StatusCase{401, "401 Unauthorized", false},
                                           StatusCase{404, "404 Not Found", false},
                                           StatusCase{500, "500 Internal Server Error", false},
                                           StatusCase{599, "599 <unknown status code>", false}));

// The body breaks off after five bytes. The unreadable body is treated as empty, so both texts end
// with their separator and nothing after it.
TEST_F(CreateSession, FailureStatusWithUnreadableBodyEndsWithColonAndBlank) {
  Reply broken = Reply::text(502, "the body that never fully arrives");
  broken.break_after = 5;
  backend.on("POST", "/api/sessions", broken);
  EXPECT_EQ(answer("create_backend_session"), "!Failed to create session (502 Bad Gateway): ");
  EXPECT_EQ(out().back(), "[tavelo] Create session failed: 502 Bad Gateway - ");
}

// The service echoes the bearer back. The answer keeps it verbatim; only the console line replaces
// it with "[redacted]".
TEST_F(CreateSession, FailureLineDoesNotRepeatTheBearerTheServiceEchoed) {
  const std::string token = "tok-SECRET-echoed-7781";
  store_token(token);
  backend.on("POST", "/api/sessions", Reply::text(403, "token " + token + " refused"));
  // The page is told what the service said; the console line is not.
  EXPECT_EQ(answer("create_backend_session"),
            "!Failed to create session (403 Forbidden): token " + token + " refused");
  EXPECT_EQ(out().back(),
            "[tavelo] Create session failed: 403 Forbidden - token [redacted] refused");
}

TEST_F(CreateSession, ControlCharactersFromTheServiceStayInsideTheirLine) {
  backend.on("POST", "/api/sessions",
             Reply::text(500, "no\n[tavelo] Backend session created: forged\x1b[2J"));
  // The page gets the text as it came; the console writes its control characters as escapes.
  EXPECT_EQ(answer("create_backend_session"),
            "!Failed to create session (500 Internal Server Error): no\n[tavelo] Backend session "
            "created: forged\x1b[2J");
  EXPECT_EQ(out().back(), R"([tavelo] Create session failed: 500 Internal Server Error - no\n)"
                          R"([tavelo] Backend session created: forged\u{1b}[2J)");

  // Here the escapes are JSON escapes inside the id. The decoded id holds CR, LF and ESC, and the
  // "created" line must escape them too.
  backend.on("POST", "/api/sessions", Reply::json(201, session_json(R"(s1\r\n[tavelo] x\u001b)")));
  ASSERT_TRUE(call("create_backend_session"));
  EXPECT_EQ(out().back(), R"([tavelo] Backend session created: s1\r\n[tavelo] x\u{1b})");
  // No line from either request may hold a raw newline, carriage return or ESC.
  for (const auto& line : out()) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
  }
}

// One 2xx reply that cannot be turned into a session, with a part of the client's decode or read
// error.
struct UnreadableCase {
  const char* name;
  Reply reply;
  std::string client_text;  // what the client's error text says (a part of it)
};

class CreateSessionUnreadable : public CreateSession,
                                public ::testing::WithParamInterface<UnreadableCase> {};

// The answer is the client's error text alone, starting "error ". The console's parse-failure line
// repeats it after dropping the leading "!".
TEST_P(CreateSessionUnreadable, FailsWithTheClientTextAlone) {
  backend.on("POST", "/api/sessions", GetParam().reply);
  const std::string result = answer("create_backend_session");
  ASSERT_THAT(result, StartsWith("!error "));  // the client's text, no sentence around it
  EXPECT_THAT(result, HasSubstr(GetParam().client_text));
  EXPECT_EQ(out().back(), "[tavelo] Failed to parse session response: " + result.substr(1));
  // The four lines are the keychain failure (no token is stored), the URL, the status and the
  // parse failure.
  EXPECT_EQ(out().size(), 4u);  // token, URL, status, parse failure: no "created" line
}

// A valid session reply cut off after `bytes` body bytes, so reading fails before decoding starts.
Reply broken_after(std::size_t bytes) {
  Reply r = Reply::json(200, session_json("s-broken"));
  r.break_after = bytes;
  return r;
}

// Cases: an empty body; a second document after the first; a missing messageCount or startedAt; a
// duplicate id; keyPoints given as null, which is rejected although an absent keyPoints becomes
// []; 2147483648, one past the largest 32-bit signed value; and a body that breaks off.
INSTANTIATE_TEST_SUITE_P(
    Account, CreateSessionUnreadable,
    ::testing::Values(
        UnreadableCase{"empty_body", Reply::text(200, ""), "error decoding response body: "},
        UnreadableCase{"document_then_text",
                       Reply::json(200, session_json("s1") + R"( {"id":"s2"})"),
                       "trailing characters"},
        UnreadableCase{"missing_message_count", Reply::json(200, R"({"id":"s1","startedAt":"t"})"),
                       "missing field `messageCount`"},
        UnreadableCase{"missing_started_at", Reply::json(200, R"({"id":"s1","messageCount":1})"),
                       "missing field `startedAt`"},
        UnreadableCase{
            "id_twice",
            Reply::json(200, R"({"id":"s1","id":"s2","startedAt":"t","messageCount":1})"),
            "duplicate field `id`"},
        UnreadableCase{"key_points_null",
                       Reply::json(200, session_json("s1", R"(,"keyPoints":null)")),
                       "invalid type: null"},
        UnreadableCase{"count_beyond_32_bits",
                       Reply::json(200, R"({"id":"s1","startedAt":"t","messageCount":2147483648})"),
                       "expected i32"},
        UnreadableCase{"body_breaks_off", broken_after(10), "error reading response body: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys may come in any order. The unknown "zz" and the differently cased "Title" are dropped, and
// a negative durationSecs passes through. deviceInfo is absent from the reply, so it is null even
// though the request sent "Desk".
TEST_F(CreateSession, SuccessWithUndeclaredKeysDropsThem) {
  backend.on("POST", "/api/sessions",
             Reply::json(200, R"({"durationSecs":-5,"zz":{"nested":[1,2]},"keyPoints":["a","b"],)"
                              R"("messageCount":3,"startedAt":"s","id":"s-9","Title":"case"})"));
  EXPECT_EQ(answer("create_backend_session", R"({"deviceInfo":"Desk"})"),
            R"({"id":"s-9","startedAt":"s","endedAt":null,"deviceInfo":null,"messageCount":3,)"
            R"("title":null,"summary":null,"keyPoints":["a","b"],"summarizedAt":null,)"
            R"("durationSecs":-5})");
}

}  // namespace
}  // namespace tavelo::app::account_test

// Meeting sessions on the backend: their failures, the replies as the page receives them, the
// console lines, and ending a session with a summary.
#include <gmock/gmock.h>

#include "account_fixture.hpp"

namespace tavelo::app::account_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- the failure table of every session command -------------------------------------------------

struct SessionCommand {
  // Short label for the command. Joined with the failure name, it forms each generated case's
  // name, for example "create_no_reply" or "delete_undecodable".
  const char* name;
  // The command name passed to answer, with its JSON argument text in the next field.
  std::string command;
  std::string args;
  // The method and target the fake backend answers. The route keeps the query string, so the
  // history case with limit 5 expects offset=0 to be added.
  std::string method;
  std::string route;
  // Start of the error sentence the page receives after the leading "!".
  std::string phrase;
  bool shows_status;  // "{phrase} (network error): ..." and "{phrase} ({status}): ..."
  bool reads_reply;   // false: a success reply is not read at all
};

// The three ways a request goes wrong here: the connection is refused, the backend answers 409
// with a text body, or it answers 200 with a body that is not JSON.
enum class Failure { NoReply, Status, Undecodable };

// Gives the suffix for generated test names. The switch has no default, so "?" is returned only
// for a value outside the three enumerators.
std::string failure_name(Failure f) {
  switch (f) {
    case Failure::NoReply:
      return "no_reply";
    case Failure::Status:
      return "status";
    case Failure::Undecodable:
      return "undecodable";
  }
  return "?";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so failure messages print the parameter
// as "status" and the like rather than as raw bytes.
void PrintTo(Failure f, std::ostream* os) { *os << failure_name(f); }

// Each parameter pairs one SessionCommand with one Failure. The instantiation below crosses every
// command with every failure.
class SessionFailures : public AccountTest,
                        public ::testing::WithParamInterface<std::tuple<SessionCommand, Failure>> {
};

// Each case arranges one failure on the fake backend, runs the command, and checks the answer. A
// stored token and a cached user are set up first so that the final checks can show the failure
// left both untouched.
TEST_P(SessionFailures, GiveTheSentenceOfTheirShape) {
  const auto& [c, failure] = GetParam();
  const std::string token = token_expiring_in(3600, "fail");
  store_token(token);
  cache_user(sample_user());
  switch (failure) {
    case Failure::NoReply:
      // Pointing the client at an address that refuses connections produces the network-error
      // sentence, whose tail depends on the transport.
      set_backend_url(std::string(kRefusedUrl));
      break;
    case Failure::Status:
      // The text body comes back verbatim at the end of the sentence, so the Status check can
      // compare the whole string.
      backend.on(c.method, c.route, Reply::text(409, "already ended"));
      break;
    case Failure::Undecodable:
      // The status succeeds but the body cannot be decoded. This separates commands that read the
      // reply from delete, which does not.
      backend.on(c.method, c.route, Reply::text(200, "<html>"));
      break;
  }
  const std::string result = answer(c.command, c.args);
  switch (failure) {
    case Failure::NoReply:
      // Only the start is compared because the text after "error " comes from the network layer
      // and is not fixed.
      EXPECT_THAT(result, StartsWith("!" + c.phrase +
                                     (c.shows_status ? " (network error): error " : ": error ")));
      break;
    case Failure::Status:
      // Traced: create has shows_status true and gives "!Failed to create session (409 Conflict):
      // already ended"; rename has it false and gives "!Failed to rename session: already ended".
      EXPECT_EQ(result,
                "!" + c.phrase + (c.shows_status ? " (409 Conflict): " : ": ") + "already ended");
      break;
    case Failure::Undecodable:
      if (c.reads_reply) {
        EXPECT_THAT(result, StartsWith("!error decoding response body: "));
      } else {
        // Delete ignores the body, so even "<html>" still yields success.
        EXPECT_EQ(result, "true");
      }
      break;
  }
  // Nothing changes on this side.
  EXPECT_EQ(token_in_store(), token);
  EXPECT_EQ(cached_user(), sample_user());
  // The connection state stays Boot, so a failed session call does not move the app's connection
  // state.
  EXPECT_EQ(connection(), ConnectionState::Boot);
}

// The combination gives 8 commands × 3 failures = 24 cases. Update and end share a route and
// phrase but send different arguments.
INSTANTIATE_TEST_SUITE_P(
    Account, SessionFailures,
    ::testing::Combine(
        ::testing::Values(
            SessionCommand{"create", "create_backend_session", "{}", "POST", "/api/sessions",
                           "Failed to create session", true, true},
            SessionCommand{"update", "update_backend_session",
                           R"({"sessionId":"s1","incrementMessageCount":1})", "PATCH",
                           "/api/sessions/s1", "Failed to update session", false, true},
            SessionCommand{"end", "end_backend_session", R"({"sessionId":"s1"})", "PATCH",
                           "/api/sessions/s1", "Failed to update session", false, true},
            SessionCommand{"history", "get_session_history", R"({"limit":5})", "GET",
                           "/api/sessions?limit=5&offset=0", "Failed to fetch session history",
                           false, true},
            SessionCommand{"by_id", "get_session_by_id", R"({"sessionId":"s1"})", "GET",
                           "/api/sessions/s1", "Failed to fetch session", false, true},
            SessionCommand{"rename", "rename_session", R"({"sessionId":"s1","title":"T"})", "PATCH",
                           "/api/sessions/s1", "Failed to rename session", false, true},
            SessionCommand{"delete", "delete_session", R"({"sessionId":"s1"})", "DELETE",
                           "/api/sessions/s1", "Failed to delete session", false, false},
            SessionCommand{"summary", "end_session_with_summary",
                           R"({"sessionId":"s1","messages":[]})", "POST",
                           "/api/sessions/s1/summarize", "Failed to generate summary", true, true}),
        ::testing::Values(Failure::NoReply, Failure::Status, Failure::Undecodable)),
    [](const auto& info) {
      // Forms names such as "history_status" from the command label and failure_name.
      return std::string(std::get<0>(info.param).name) + "_" +
             failure_name(std::get<1>(info.param));
    });

// --- replies as the page receives them ------------------------------------------------------

TEST_F(AccountTest, SessionWithEveryFieldReachesThePageInDeclaredOrder) {
  // The reply lists its keys roughly in reverse. The expected answer shows that the page always
  // gets the fields in a fixed order of the client's own, whatever order the backend used.
  backend.on(
      "GET", "/api/sessions/s1",
      Reply::json(200, R"({"durationSecs":1800,"summarizedAt":"2024-05-01T11:00:00Z",)"
                       R"("keyPoints":["one","two"],"summary":"We met.","title":"Sync",)"
                       R"("messageCount":12,"deviceInfo":"Desk","endedAt":"2024-05-01T10:30:00Z",)"
                       R"("startedAt":"2024-05-01T10:00:00Z","id":"s1","userId":"u-1"})"));
  EXPECT_EQ(
      answer("get_session_by_id", R"({"sessionId":"s1"})"),
      R"({"id":"s1","startedAt":"2024-05-01T10:00:00Z","endedAt":"2024-05-01T10:30:00Z",)"
      R"("deviceInfo":"Desk","messageCount":12,"title":"Sync","summary":"We met.",)"
      R"("keyPoints":["one","two"],"summarizedAt":"2024-05-01T11:00:00Z","durationSecs":1800})");
  // Fetching a single session writes no console line.
  EXPECT_TRUE(out().empty());
}

TEST_F(AccountTest, SessionWithOnlyRequiredFieldsGetsNullsAndAnEmptyList) {
  // Only id, startedAt and messageCount are given. A negative count passes through unchanged, and
  // an explicit null endedAt is treated like a missing one.
  backend.on("PATCH", "/api/sessions/s1",
             Reply::json(200, R"({"id":"s1","startedAt":"t","messageCount":-1,"endedAt":null})"));
  // Every absent optional field is sent to the page as null, except keyPoints, which becomes an
  // empty list.
  EXPECT_EQ(
      answer("update_backend_session", R"({"sessionId":"s1"})"),
      R"({"id":"s1","startedAt":"t","endedAt":null,"deviceInfo":null,"messageCount":-1,)"
      R"("title":null,"summary":null,"keyPoints":[],"summarizedAt":null,"durationSecs":null})");
  EXPECT_TRUE(out().empty());
}

TEST_F(AccountTest, HistoryCountsTheSessionsOfThePage) {
  // The total of 9000000000 does not fit in 32 bits, yet it reaches the page intact. The limit and
  // offset arguments become the query string.
  backend.on(
      "GET", "/api/sessions?limit=2&offset=4",
      Reply::json(200, R"({"offset":4,"limit":2,"total":9000000000,"more":true,"sessions":[)" +
                           session_json("a") + "," + session_json("b", R"(,"keyPoints":["k"])") +
                           "]}"));
  EXPECT_EQ(
      answer("get_session_history", R"({"limit":2,"offset":4})"),
      R"({"sessions":[{"id":"a","startedAt":"2024-05-01T10:00:00Z","endedAt":null,)"
      R"("deviceInfo":null,"messageCount":0,"title":null,"summary":null,"keyPoints":[],)"
      R"("summarizedAt":null,"durationSecs":null},{"id":"b","startedAt":"2024-05-01T10:00:00Z",)"
      R"("endedAt":null,"deviceInfo":null,"messageCount":0,"title":null,"summary":null,)"
      R"("keyPoints":["k"],"summarizedAt":null,"durationSecs":null}],"total":9000000000,)"
      R"("limit":2,"offset":4})");
  // The console counts the sessions in this page (2), not the total.
  EXPECT_EQ(out(), std::vector<std::string>{"[tavelo] Fetched 2 sessions"});
}

struct HistoryFailure {
  const char* name;
  std::string body;
  std::string message;  // part of the client's decoding error
};

class HistoryUndecodable : public AccountTest,
                           public ::testing::WithParamInterface<HistoryFailure> {};

// One bad field anywhere in the reply fails the whole history call. No partial list reaches the
// page, and nothing is logged. Without arguments, the request uses limit 20 and offset 0.
TEST_P(HistoryUndecodable, FailsTheWholePage) {
  backend.on("GET", "/api/sessions?limit=20&offset=0", Reply::json(200, GetParam().body));
  const std::string result = answer("get_session_history");
  EXPECT_THAT(result, StartsWith("!error decoding response body: "));
  // The decoder's own message is only checked as a substring, since the error text around it
  // includes position details.
  EXPECT_THAT(result, HasSubstr(GetParam().message));
  EXPECT_TRUE(out().empty());
}

// 4294967296 is 2^32, so a limit that wide is refused even though total accepts larger numbers.
// The decoder's message names i32. A keyPoints of null fails, although a missing keyPoints becomes
// an empty list.
INSTANTIATE_TEST_SUITE_P(
    Account, HistoryUndecodable,
    ::testing::Values(
        HistoryFailure{"no_total", R"({"sessions":[],"limit":20,"offset":0})",
                       "missing field `total`"},
        HistoryFailure{"key_points_null",
                       R"({"sessions":[)" + session_json("a") + "," +
                           session_json("b", R"(,"keyPoints":null)") +
                           R"(],"total":2,"limit":20,"offset":0})",
                       "invalid type: null"},
        HistoryFailure{
            "session_without_id",
            R"({"sessions":[{"startedAt":"t","messageCount":1}],"total":1,"limit":20,"offset":0})",
            "missing field `id`"},
        HistoryFailure{"limit_beyond_32_bits",
                       R"({"sessions":[],"total":0,"limit":4294967296,"offset":0})", "i32"}),
    [](const auto& info) { return std::string(info.param.name); });

// A backend reply body paired with the single console line expected after the rename.
struct RenameCase {
  const char* name;
  std::string reply;
  std::string line;
};

class RenameLine : public AccountTest, public ::testing::WithParamInterface<RenameCase> {};

// The console line shows the title returned by the backend, not the one requested ("asked for"),
// written as Some("…") or None. The answer is the returned session itself.
TEST_P(RenameLine, ShowsTheReturnedTitleInDebugForm) {
  backend.on("PATCH", "/api/sessions/s1", Reply::json(200, GetParam().reply));
  EXPECT_THAT(answer("rename_session", R"({"sessionId":"s1","title":"asked for"})"),
              StartsWith(R"({"id":"s1")"));
  EXPECT_EQ(out(), std::vector<std::string>{GetParam().line});
}

// In the escaped case the JSON decodes to a quote, a backslash and a newline, and the debug form
// escapes them again. So the expected line repeats the JSON source text.
INSTANTIATE_TEST_SUITE_P(
    Account, RenameLine,
    ::testing::Values(RenameCase{"title", session_json("s1", R"(,"title":"Q3 plan")"),
                                 R"([tavelo] Session renamed to: Some("Q3 plan"))"},
                      RenameCase{"escaped", session_json("s1", R"(,"title":"say \"hi\"\\ \n")"),
                                 R"([tavelo] Session renamed to: Some("say \"hi\"\\ \n"))"},
                      RenameCase{"no_title", session_json("s1", R"(,"title":null)"),
                                 "[tavelo] Session renamed to: None"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountTest, DeleteNeverReadsTheReply) {
  // Both an empty 204 and a 200 with plain text count as success, since the body is never decoded.
  for (const auto& reply : {Reply::text(204, ""), Reply::text(200, "not json at all")}) {
    backend.on("DELETE", "/api/sessions/s%209", reply);
    // Clearing between iterations makes each out() check see only that iteration's single line.
    console.clear();
    // The space in the id is percent-encoded in the path (s%209), while the console line shows the
    // raw id.
    EXPECT_EQ(answer("delete_session", R"({"sessionId":"s 9"})"), "true");
    EXPECT_EQ(out(), std::vector<std::string>{"[tavelo] Session deleted: s 9"});
  }
  EXPECT_EQ(backend.last_request()->target, "/api/sessions/s%209");
}

struct ArgumentCase {
  std::string command;
  std::string args;
  std::string error;
};

class SessionArguments : public AccountTest, public ::testing::WithParamInterface<ArgumentCase> {};

// Argument errors are reported before any request is sent or any line is logged. Each sentence
// names the offending key and the command.
TEST_P(SessionArguments, AreRefusedBeforeAnyRequest) {
  EXPECT_EQ(answer(GetParam().command, GetParam().args), "!" + GetParam().error);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(out().empty());
}

// Traced bounds: -1 is refused for the u32 limit, 2147483648 is one past the largest i32,
// endSession accepts only a boolean, and each message needs a content field.
INSTANTIATE_TEST_SUITE_P(
    Account, SessionArguments,
    ::testing::Values(
        ArgumentCase{"rename_session", R"({"sessionId":"s1"})",
                     "invalid args `title` for command `rename_session`: command rename_session "
                     "missing required key title"},
        ArgumentCase{"get_session_history", R"({"limit":-1})",
                     "invalid args `limit` for command `get_session_history`: invalid value: "
                     "integer `-1`, expected u32"},
        ArgumentCase{"update_backend_session", R"({"sessionId":"s1","endSession":"yes"})",
                     "invalid args `endSession` for command `update_backend_session`: invalid "
                     "type: string \"yes\", expected a boolean"},
        ArgumentCase{"update_backend_session", R"({"sessionId":"s1","endSession":1})",
                     "invalid args `endSession` for command `update_backend_session`: invalid "
                     "type: integer `1`, expected a boolean"},
        ArgumentCase{"update_backend_session",
                     R"({"sessionId":"s1","incrementMessageCount":2147483648})",
                     "invalid args `incrementMessageCount` for command `update_backend_session`: "
                     "invalid value: integer `2147483648`, expected i32"},
        ArgumentCase{"delete_session", "{}",
                     "invalid args `sessionId` for command `delete_session`: command "
                     "delete_session missing required key sessionId"},
        ArgumentCase{"end_session_with_summary", R"({"sessionId":"s1","messages":[{"role":"u"}]})",
                     "invalid args `messages` for command `end_session_with_summary`: missing "
                     "field `content`"},
        ArgumentCase{"end_session_with_summary", R"({"sessionId":"s1"})",
                     "invalid args `messages` for command `end_session_with_summary`: command "
                     "end_session_with_summary missing required key messages"}));

// --- ending with a summary --------------------------------------------------------------------

class Summary : public AccountTest {
 protected:
  // The in-class initializer of token runs before this body, so the token is already built when it
  // is stored.
  Summary() { store_token(token); }
  // Builds the URL that the client logs. The caller passes the id in its percent-encoded path
  // form.
  std::string summarize_url(std::string_view id_segment = "s1") const {
    return backend.url() + "/api/sessions/" + std::string(id_segment) + "/summarize";
  }
  const std::string token = token_expiring_in(3600, "summary");
};

TEST_F(Summary, SuccessLineByLine) {
  backend.on("POST", "/api/sessions/s%2F1/summarize",
             Reply::json(200, R"({"title":"Budget \"review\"","summary":"S","keyPoints":["a"],)"
                              R"("summarizedAt":"z","durationSecs":61,"sessionId":"s/1"})"));
  EXPECT_EQ(answer("end_session_with_summary",
                   R"({"sessionId":"s/1","messages":[{"role":"user","content":"q"}],)"
                   R"("transcript":"ab\u00e9"})"),
            R"({"title":"Budget \"review\"","summary":"S","keyPoints":["a"],"summarizedAt":"z",)"
            R"("durationSecs":61})");
  // The lines come in a fixed order: call, token length, URL, status, and the generated title in
  // debug form.
  EXPECT_THAT(
      out(),
      ElementsAre("[tavelo] end_session_with_summary called with session_id: s/1, messages: 1, "
                  "transcript_len: 4",
                  fmt::format("[tavelo] Got auth token for summary (length: {})", token.size()),
                  "[tavelo] Generating session summary at: " + summarize_url("s%2F1"),
                  "[tavelo] Summary response status: 200 OK",
                  R"([tavelo] Session summary generated: title=Some("Budget \"review\""))"));
}

// An empty object still decodes, giving four nulls and an empty keyPoints list. With no messages
// and an empty transcript, both counts are 0.
TEST_F(Summary, EmptyReplyGivesFiveEmptyKeys) {
  backend.on("POST", "/api/sessions/s1/summarize", Reply::json(200, "{}"));
  EXPECT_EQ(
      answer("end_session_with_summary", R"({"sessionId":"s1","messages":[],"transcript":""})"),
      R"({"title":null,"summary":null,"keyPoints":[],"summarizedAt":null,"durationSecs":null})");
  EXPECT_EQ(out().front(),
            "[tavelo] end_session_with_summary called with session_id: s1, messages: 0, "
            "transcript_len: 0");
  EXPECT_EQ(out().back(), "[tavelo] Session summary generated: title=None");
}

struct SummaryFailure {
  const char* name;
  std::optional<Reply> reply;            // none: no reply
  std::string expected;                  // the sentence, or its start when it ends with "*"
  std::optional<std::string> last_line;  // after the status line; none: no status line either
};

class SummaryFailures : public Summary, public ::testing::WithParamInterface<SummaryFailure> {};

// A trailing "*" in expected or last_line marks a prefix. The star is stripped and only the start
// is compared.
TEST_P(SummaryFailures, GiveTheirSentenceAndLines) {
  const auto& c = GetParam();
  if (c.reply) {
    backend.on("POST", "/api/sessions/s1/summarize", *c.reply);
  } else {
    set_backend_url(std::string(kRefusedUrl));
  }
  const std::string result =
      answer("end_session_with_summary", R"({"sessionId":"s1","messages":[]})");
  if (c.expected.ends_with("*")) {
    EXPECT_THAT(result, StartsWith("!" + c.expected.substr(0, c.expected.size() - 1)));
  } else {
    EXPECT_EQ(result, "!" + c.expected);
  }
  const auto lines = out();
  if (!c.last_line) {
    // Without any reply there is no status line, so only the call, token and URL lines remain.
    EXPECT_EQ(lines.size(), 3u);  // called, token, URL
    return;
  }
  // ASSERT stops the case here so that lines[3] and lines[4] are never read past the end.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[3], StartsWith("[tavelo] Summary response status: "));
  if (c.last_line->ends_with("*")) {
    EXPECT_THAT(lines[4], StartsWith(c.last_line->substr(0, c.last_line->size() - 1)));
    // The line carries exactly the text that the page receives.
    EXPECT_EQ(lines[4], "[tavelo] Failed to parse summary response: " + result.substr(1));
  } else {
    EXPECT_EQ(lines[4], *c.last_line);
  }
}

// Besides null keyPoints and a 504 status, the decoder refuses a repeated title key and a second
// document after the first.
INSTANTIATE_TEST_SUITE_P(
    Account, SummaryFailures,
    ::testing::Values(
        SummaryFailure{"no_reply", std::nullopt,
                       "Failed to generate summary (network error): error *", std::nullopt},
        SummaryFailure{"status", Reply::text(504, "took too long"),
                       "Failed to generate summary (504 Gateway Timeout): took too long",
                       "[tavelo] Summary generation failed: 504 Gateway Timeout - took too long"},
        SummaryFailure{
            "key_points_null", Reply::json(200, R"({"keyPoints":null})"),
            "error decoding response body: invalid type: null*",
            "[tavelo] Failed to parse summary response: error decoding response body: *"},
        SummaryFailure{"title_twice", Reply::json(200, R"({"title":"a","title":"b"})"),
                       "error decoding response body: duplicate field `title`*",
                       "[tavelo] Failed to parse summary response: *"},
        SummaryFailure{"document_then_text", Reply::json(200, "{} {}"),
                       "error decoding response body: *",
                       "[tavelo] Failed to parse summary response: *"}),
    [](const auto& info) { return std::string(info.param.name); });

// A read_failure of nullopt leaves the token simply absent. A message makes the token read fail
// with that text. debug_form is how the client logs the resulting error.
struct SummaryNoToken {
  const char* name;
  std::optional<std::string> read_failure;
  std::string debug_form;
};

class SummaryWithoutToken : public AccountTest,
                            public ::testing::WithParamInterface<SummaryNoToken> {};

// This fixture derives from AccountTest, not Summary, so no token is stored before the read. The
// call logs its first line, then fails with the sign-in sentence.
TEST_P(SummaryWithoutToken, FailsBeforeAnyRequest) {
  store->fail_reads(GetParam().read_failure);
  EXPECT_EQ(answer("end_session_with_summary",
                   R"({"sessionId":"s1","messages":[{"role":"a","content":"b"}]})"),
            "!Not authenticated. Please sign in again.");
  EXPECT_THAT(out(), ElementsAre("[tavelo] end_session_with_summary called with session_id: s1, "
                                 "messages: 1, transcript_len: 0",
                                 "[tavelo] Failed to get auth token for summary: " +
                                     GetParam().debug_form));
  // No request reaches the backend when the token cannot be read.
  EXPECT_TRUE(backend.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Account, SummaryWithoutToken,
    ::testing::Values(
        SummaryNoToken{"missing", std::nullopt, R"(NotFound("auth-token not found in keychain"))"},
        SummaryNoToken{"refused", std::string("access denied"), R"(Keychain("access denied"))"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavelo::app::account_test

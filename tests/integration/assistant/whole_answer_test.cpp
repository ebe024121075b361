// Whole answers in both modes and meeting summaries: the backend service's chat path joined into
// one text, the language-model service called directly with the user's key and the assembled
// system prompt, and the summary request.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "assistant_fixture.hpp"
#include "secrets/keychain.hpp"

namespace tavelo::app::assistant_test {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// Page arguments for ask_question with a token and a query; this query is the user message in both
// modes.
constexpr std::string_view kAsk = R"({"authToken":"page-token-SECRET-1","query":"Next step?"})";

class WholeAnswer : public AssistantTest {
 protected:
  // Hands the token in kAsk to the fixture's secret().
  WholeAnswer() { secret("page-token-SECRET-1"); }
};

// Three shapes of the same stream: one ending in [DONE], one with no [DONE] and an unterminated
// last line, and one with CRLF line ends. Each must join into "Ship it.", and the blank lines
// between pieces add nothing.
TEST_F(WholeAnswer, BackendModeJoinsTheStreamedPieces) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"with done", "data: {\"content\":\"Ship \"}\n\ndata: {\"content\":\"it.\"}\ndata: [DONE]\n"},
      {"without done, last line unterminated",
       "data: {\"content\":\"Ship \"}\n\ndata: {\"content\":\"it.\"}"},
      {"crlf lines",
       "data: {\"content\":\"Ship \"}\r\n\r\ndata: {\"content\":\"it.\"}\r\ndata: [DONE]\r\n"},
  };
  for (const auto& c : cases) {
    backend.on("POST", "/api/llm/chat", Reply::text(200, c.body));
    // The joined text comes back wrapped as {"answer": ...}.
    EXPECT_EQ(answer("ask_question", std::string(kAsk)), R"({"answer":"Ship it."})") << c.name;
  }
  // The last request is the one from the final case, the CRLF stream.
  const auto request = backend.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/api/llm/chat");
  EXPECT_EQ(request->header("Authorization"), "Bearer page-token-SECRET-1");
  EXPECT_EQ(request->header("Content-Type"), "application/json");
  // The body keys go in this order: userQuery, summarySoFar, recentTranscript. A summary or
  // transcript that is absent is sent as null.
  EXPECT_EQ(request->body,
            R"({"userQuery":"Next step?","summarySoFar":null,"recentTranscript":null})");
  // The page's token is the bearer: the keychain is not read, and nothing is printed.
  EXPECT_EQ(store->get_calls(), 0u);
  EXPECT_THAT(out(), IsEmpty());
  // A whole answer emits no streamed events; only the returned text carries it.
  EXPECT_THAT(events(), IsEmpty());
}

// A data line that carries an error instead of content is skipped, so the answer is empty rather
// than a failure. An empty token is still sent, and the summary and transcript are passed through
// under the backend's names.
TEST_F(WholeAnswer, BackendModeIgnoresErrorMessagesAndPassesSummaryAndTranscript) {
  backend.on("POST", "/api/llm/chat", Reply::text(200, "data: {\"error\":\"overloaded\"}\n"));
  EXPECT_EQ(
      answer("ask_question", R"({"authToken":"","query":"Q","summary":"S","transcript":"T"})"),
      R"({"answer":""})");
  EXPECT_EQ(backend.last_request()->body,
            R"({"userQuery":"Q","summarySoFar":"S","recentTranscript":"T"})");
}

TEST_F(WholeAnswer, BackendModeFailures) {
  backend.on("POST", "/api/llm/chat", Reply::text(401, "token expired"));
  // A refused status becomes this fixed sentence; neither the status nor the body text is passed
  // on.
  EXPECT_EQ(answer("ask_question", std::string(kAsk)), "!Failed to get LLM response");

  Reply broken = Reply::text(200, "data: {\"content\":\"abc\"}\n");
  // The connection breaks 5 bytes into the body, so the call fails while reading instead of giving
  // a partial answer.
  broken.break_after = 5;
  backend.on("POST", "/api/llm/chat", broken);
  auto read = call("ask_question", std::string(kAsk));
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().empty());

  set_backend_url(std::string(kRefusedUrl));
  auto refused = call("ask_question", std::string(kAsk));
  ASSERT_FALSE(refused);
  // The client's own text, with no sentence around it.
  EXPECT_THAT(refused.error(), ::testing::Not(StartsWith("Failed")));
  EXPECT_FALSE(refused.error().empty());
}

// In the Connecting state the question is refused with the same text in both modes, before any
// request goes to either service.
TEST_F(WholeAnswer, RefusedUnlessOnlineAndReadyInBothModes) {
  set_connection(ConnectionState::Connecting);
  for (bool direct : {false, true}) {
    set_developer_mode(direct);
    EXPECT_EQ(answer("ask_question", std::string(kAsk)),
              "!Cannot ask question: not online and ready");
  }
  EXPECT_THAT(backend.requests(), IsEmpty());
  EXPECT_THAT(llm_service().http().requests(), IsEmpty());
}

class DirectMode : public WholeAnswer {
 protected:
  // Direct mode needs developer mode on, a key in the store and the fake service accepting that
  // key; each test in this fixture and in Summary starts from that setup.
  DirectMode() {
    set_developer_mode(true);
    store_key(key);
    llm_service().accept_key(key);
  }

  // The system prompt of the last request to the language-model service.
  std::string sent_system_prompt() {
    // Returns "(no request)" when nothing was sent. Otherwise it returns the content of the first
    // message in the parsed body, which is the system prompt.
    auto request = llm_service().http().last_request();
    if (!request) return "(no request)";
    auto body = nlohmann::ordered_json::parse(request->body);
    return body["messages"][0]["content"].get<std::string>();
  }

  const std::string key = "sk-direct-SECRET-7c1d";
};

// Every system prompt starts with kOpening and ends with kClosing; any context sections sit
// between the two, each followed by a blank line.
const std::string kOpening =
    "You are a helpful meeting assistant. You help users understand and engage with their "
    "meetings in real-time.\n\nYour responses should be:\n- Concise and actionable\n- Based on "
    "the meeting context provided\n- Formatted in markdown when appropriate\n\n";
const std::string kClosing =
    "Please answer the user's question based on the meeting context above. If no context is "
    "provided, answer the question generally but mention you don't have meeting context.";

TEST_F(DirectMode, CallsTheServiceWithTheKeyAndJoinsItsStream) {
  // The fake service streams these three pieces, and the command joins them into one answer.
  llm_service().answer_with({"Use ", "the ", "Q3 plan."});
  EXPECT_EQ(answer("ask_question", std::string(kAsk)), R"({"answer":"Use the Q3 plan."})");
  const auto request = llm_service().http().last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/v1/chat/completions");
  EXPECT_EQ(request->header("Authorization"), "Bearer " + key);
  EXPECT_EQ(request->header("Content-Type"), "application/json");
  // ordered_json keeps keys in the order written here, so dump() checks both the values and the
  // key order of the body: model, messages, stream, max_tokens.
  nlohmann::ordered_json expected = {{"model", "gpt-4o-mini"},
                                     {"messages",
                                      {{{"role", "system"}, {"content", kOpening + kClosing}},
                                       {{"role", "user"}, {"content", "Next step?"}}}},
                                     {"stream", true},
                                     {"max_tokens", 2048}};
  EXPECT_EQ(request->body, expected.dump());
  // The backend service is not involved, and the page's token goes nowhere.
  EXPECT_THAT(backend.requests(), IsEmpty());
}

TEST_F(DirectMode, SystemPromptForTranscriptWithoutSummary) {
  // A null summary is treated like a missing one, so only the transcript section is added.
  ASSERT_TRUE(call("ask_question",
                   R"({"authToken":"t","query":"Q","summary":null,"transcript":"them: go"})"));
  EXPECT_EQ(sent_system_prompt(),
            kOpening + "## Recent Transcript (last 60-120 seconds)\nthem: go\n\n" + kClosing);
  ASSERT_TRUE(call("ask_question", R"({"authToken":"t","query":"Q","summary":"S"})"));
  // With only a summary, its section takes the place of the transcript section.
  EXPECT_EQ(sent_system_prompt(), kOpening + "## Meeting Summary So Far\nS\n\n" + kClosing);
}

TEST_F(DirectMode, WithoutAKeyNoRequestIsSent) {
  // Two rounds: in one the key is deleted, and in the other it is stored but reads fail. put_raw
  // puts the key back at the start of each round, so in the second round the failure comes from
  // fail_reads alone. Both give the same message for both commands.
  for (bool refused : {false, true}) {
    store->put_raw(storage::kService, storage::kOpenAiKeyAccount, key);
    if (refused) {
      store->fail_reads();
    } else {
      ASSERT_TRUE(store->delete_password(storage::kService, storage::kOpenAiKeyAccount));
    }
    EXPECT_EQ(answer("ask_question", std::string(kAsk)),
              "!OpenAI API key not found. Please add your API key in Settings.");
    EXPECT_EQ(answer("generate_summary", R"({"transcript":"x"})"),
              "!OpenAI API key not found. Please add your API key in Settings.");
  }
  // In neither round does any request reach the language-model service.
  EXPECT_THAT(llm_service().http().requests(), IsEmpty());
}

// A refused key gives an error with the status code, the reason phrase and the service's body
// text.
TEST_F(DirectMode, ARefusalCarriesStatusAndBody) {
  llm_service().refuse_all_keys();
  auto refused = answer("ask_question", std::string(kAsk));
  EXPECT_THAT(refused, StartsWith("!OpenAI API error 401 Unauthorized: {\"error\":"));
  EXPECT_THAT(refused, ::testing::HasSubstr("Incorrect API key provided."));
}

// Reuses DirectMode's setup: developer mode, a stored key and a key the service accepts.
class Summary : public DirectMode {};

TEST_F(Summary, BodyKeysInOrderAndTheMessageContentReturned) {
  llm_service().answer_with({"They agreed to ship in Q3."});
  EXPECT_EQ(answer("generate_summary", R"({"transcript":"you: ship?\nthem: Q3"})"),
            R"({"summary":"They agreed to ship in Q3."})");
  const auto request = llm_service().http().last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/v1/chat/completions");
  EXPECT_EQ(request->header("Authorization"), "Bearer " + key);
  // Unlike the question body, the summary body has its keys in alphabetical order: max_tokens,
  // messages, model, temperature. Inside a message, content comes before role.
  EXPECT_THAT(request->body, StartsWith(R"({"max_tokens":500,"messages":[{"content":"You are a )"
                                        R"(meeting summarizer.)"));
  EXPECT_THAT(request->body,
              ::testing::EndsWith(R"({"content":"Summarize this meeting transcript:\n\nyou: )"
                                  R"(ship?\nthem: Q3","role":"user"}],"model":"gpt-4o-mini",)"
                                  R"("temperature":0.3})"));
  EXPECT_THAT(out(), IsEmpty());
}

TEST_F(Summary, RepliesWithoutAUsableContentGiveAnEmptySummary) {
  // A null content, an empty choices list, a choice without a message, no choices key, and a
  // top-level array all give an empty summary rather than an error.
  const char* replies[] = {
      R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
      R"({"choices":[]})",
      R"({"choices":[{"text":"x"}]})",
      R"({"id":"x"})",
      R"([1,2])",
  };
  for (const char* reply : replies) {
    llm_service().override_with(Reply::json(200, reply));
    EXPECT_EQ(answer("generate_summary", R"({"transcript":"t"})"), R"({"summary":""})") << reply;
  }
}

// Each key on the way to the summary is read once; given twice, the reply does not decode, what
// ever the two values. Keys the summary does not read may repeat.
TEST_F(Summary, AKeyGivenTwiceOnTheWayIsADecodingFailure) {
  struct Case {
    const char* reply;
    const char* key;
  };
  // Each case repeats one key on the path choices → message → content; the expected error names
  // that key.
  const Case cases[] = {
      {R"({"choices":[],"choices":[{"message":{"content":"S"}}]})", "choices"},
      {R"({"choices":[{"message":{"content":"S"},"message":{"content":"T"}}]})", "message"},
      {R"({"choices":[{"message":{"content":"S","content":"T"}}]})", "content"},
  };
  for (const auto& c : cases) {
    llm_service().override_with(Reply::json(200, c.reply));
    EXPECT_EQ(answer("generate_summary", R"({"transcript":"t"})"),
              std::string("!error decoding response body: duplicate field `") + c.key + "`")
        << c.reply;
  }
  // "id" and "role" are not read on the way to the summary, so giving them twice does not stop
  // decoding.
  llm_service().override_with(Reply::json(
      200, R"({"id":1,"id":2,"choices":[{"message":{"role":"a","role":"b","content":"S"}}]})"));
  EXPECT_EQ(answer("generate_summary", R"({"transcript":"t"})"), R"({"summary":"S"})");
}

TEST_F(Summary, Failures) {
  // A 200 reply that is not JSON gives the decoder's error rather than an empty summary.
  llm_service().override_with(Reply::json(200, "<html>not json</html>"));
  EXPECT_THAT(answer("generate_summary", R"({"transcript":"t"})"),
              StartsWith("!error decoding response body: "));
  llm_service().override_with(Reply::text(500, "try later"));
  // A non-success status gives the code, the reason phrase and the body text.
  EXPECT_EQ(answer("generate_summary", R"({"transcript":"t"})"),
            "!OpenAI API error 500 Internal Server Error: try later");
  // The connection state plays no part.
  set_connection(ConnectionState::OfflineLocked);
  // Clearing the override brings back the fake service's normal reply, which gives "OK" even while
  // the app is offline and locked.
  llm_service().override_with(std::nullopt);
  EXPECT_EQ(answer("generate_summary", R"({"transcript":"t"})"), R"({"summary":"OK"})");
}

}  // namespace
}  // namespace tavelo::app::assistant_test

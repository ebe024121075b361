// Streamed answers through the dispatcher: the request to the chat path, the events on the
// recording shell in their order, and every way the call can end.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "assistant_fixture.hpp"
#include "net/endpoints.hpp"
#include "net/transfer.hpp"

namespace tavelo::app::assistant_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The command's arguments: only the required query.
constexpr std::string_view kQuestion = R"({"query":"What did they decide?"})";

class Streamed : public AssistantTest {
 protected:
  // The full chat URL, as the "Calling backend" line prints it.
  std::string url() const { return backend.url() + "/api/llm/chat"; }
};

TEST_F(Streamed, ThreeLinesGiveTwoChunksAndDone) {
  const std::string token = "eyJ.signin-token-SECRET.sig";
  store_token(token);
  backend.on("POST", "/api/llm/chat",
             streamed({"data: {\"content\":\"They chose \"}\n", "data: {\"content\":\"Q3.\"}\n",
                       "data: [DONE]\n"}));

  // Two content lines give two llm-chunk events, and [DONE] gives llm-done.
  EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)), "null");
  EXPECT_THAT(events(), ElementsAre(chunk_event("They chose "), chunk_event("Q3."), kDoneEvent));
  EXPECT_THAT(
      out(),
      ElementsAre("[tavelo] ask_question_streaming called with query: What did they decide?",
                  "[tavelo] conversation_history: 0 messages",
                  "[tavelo] connection_state: OnlineReady", "[tavelo] Calling backend: " + url(),
                  "[tavelo] Backend response status: 200 OK"));
  EXPECT_THAT(err(), IsEmpty());

  const auto request = backend.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/api/llm/chat");
  EXPECT_EQ(request->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(request->header("Content-Type"), "application/json");
  // Missing summary, transcript and history are sent as JSON null rather than left out, and the
  // keys keep this order.
  EXPECT_EQ(request->body,
            R"({"userQuery":"What did they decide?","summarySoFar":null,"recentTranscript":null,)"
            R"("conversationHistory":null})");
}

// The client comes before the "Calling backend" line: when it cannot be made, no line claims a
// request that never went out.
TEST_F(Streamed, AClientThatCannotBeMadeFailsBeforeTheCallingLine) {
  const std::string reason = "error building HTTP client: out of memory";
  net::detail::set_handle_failure_for_testing(reason);
  const std::string result = answer("ask_question_streaming", std::string(kQuestion));
  net::detail::set_handle_failure_for_testing(std::nullopt);
  EXPECT_EQ(result, "!" + reason);
  // The connection-state line is the last one printed: the client fails before the "Calling
  // backend" line.
  EXPECT_THAT(
      out(),
      ElementsAre("[tavelo] ask_question_streaming called with query: What did they decide?",
                  "[tavelo] conversation_history: 0 messages",
                  "[tavelo] connection_state: OnlineReady"));
  EXPECT_THAT(backend.requests(), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
}

// The same reply in different HTTP chunkings: however the bytes travel, the page sees the same
// events.
TEST_F(Streamed, EveryChunkingOfTheReplyGivesTheSameEvents) {
  // Mixed line ends: a blank line after the first message, CRLF after the second and a bare LF
  // after the marker, all of which must be handled.
  const std::string reply =
      "data: {\"content\":\"Gr\xC3\xBC\xC3\x9F\"}\n\n"
      "data: {\"content\":\" \xF0\x9F\x91\x8B\"}\r\n"
      "data: [DONE]\n";
  std::vector<std::string> bytes;
  for (char c : reply) bytes.emplace_back(1, c);
  // u_umlaut is the first byte of a two-byte sequence and wave the first byte of a four-byte one.
  const std::size_t u_umlaut = reply.find('\xC3');
  const std::size_t wave = reply.find('\xF0');
  // Whole, byte by byte, split inside the two-byte sequence, and the four-byte sequence split into
  // 2, 1 and the rest.
  const std::vector<std::vector<std::string>> chunkings = {
      {reply},
      bytes,
      {reply.substr(0, u_umlaut + 1), reply.substr(u_umlaut + 1)},
      {reply.substr(0, wave + 2), reply.substr(wave + 2, 1), reply.substr(wave + 3)},
  };
  for (std::size_t i = 0; i < chunkings.size(); ++i) {
    // Clears any injected emit failure so each chunking starts with a page that hears events.
    host.fail_emits(std::nullopt);
    const std::size_t before = events().size();
    backend.on("POST", "/api/llm/chat", streamed(chunkings[i]));
    EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)), "null") << i;
    auto all = events();
    std::vector<RecordedEvent> these(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Every chunking must give the same two chunks, each holding whole multi-byte sequences.
    EXPECT_THAT(these, ElementsAre(chunk_event("Gr\xC3\xBC\xC3\x9F"),
                                   chunk_event(" \xF0\x9F\x91\x8B"), kDoneEvent))
        << "chunking " << i;
  }
}

// The first words reach the page while the service is still writing the rest.
TEST_F(Streamed, ChunksAreForwardedWhileTheReplyIsArriving) {
  auto gate = std::make_shared<Gate>();
  Reply reply = streamed({"data: {\"content\":\"early\"}\n", "data: {\"content\":\"late\"}\n"});
  // The second piece is held until the gate opens.
  reply.pieces[1].gate = gate;
  backend.on("POST", "/api/llm/chat", reply);

  // Had the call waited for the whole body before forwarding, no event could come before the gate
  // opens; the 30 s wait would end empty and the expectation on seen would fail.
  std::thread opener([&] {
    // Held back until the first chunk has reached the page.
    auto seen = host.wait_for_events(1, 30s);
    gate->open();
    EXPECT_THAT(seen, ElementsAre(chunk_event("early")));
  });
  EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)), "null");
  opener.join();
  EXPECT_THAT(events(), ElementsAre(chunk_event("early"), chunk_event("late"), kDoneEvent));
}

TEST_F(Streamed, NothingAfterTheDoneMarkerIsWaitedFor) {
  Reply reply = streamed({"data: [DONE]\n", "data: {\"content\":\"never\"}\n"});
  // The piece after the marker would arrive only after 60 s, well past the 30 s deadline below.
  reply.pieces[1].delay = 60s;
  backend.on("POST", "/api/llm/chat", reply);
  // Were the call to wait for the end of the body, no answer would come within the deadline.
  auto result = host.invoke(*dispatcher, "ask_question_streaming", std::string(kQuestion), 30s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "null");
  EXPECT_THAT(events(), ElementsAre(kDoneEvent));
}

TEST_F(Streamed, ReplyEdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string answer;
    std::vector<RecordedEvent> events;
  };
  // A final line without a line feed is never sent, though llm-done still is. "[DONE]\r" is not
  // the marker, so reading goes on. "data:" without a space, an empty message and non-string
  // content are all skipped. An error line fails the call, and nothing after it is forwarded.
  const Case cases[] = {
      {"a last line without a line feed is dropped",
       {"data: {\"content\":\"a\"}\n", "data: {\"content\":\"b\"}"},
       "null",
       {chunk_event("a"), kDoneEvent}},
      {"a done marker with a carriage return is not the end",
       {"data: [DONE]\r\n", "data: {\"content\":\"x\"}\r\n"},
       "null",
       {chunk_event("x"), kDoneEvent}},
      {"data: without a space and an empty message are ignored",
       {"data:{\"content\":\"a\"}\n", "data: \n"},
       "null",
       {kDoneEvent}},
      {"a content that is a number sends nothing",
       {"data: {\"content\":1}\n"},
       "null",
       {kDoneEvent}},
      {"an error message fails the call with its text",
       {"data: {\"content\":\"par\"}\n", "data: {\"error\":\"Rate limit reached\"}\n",
        "data: {\"content\":\"tial\"}\n"},
       "!Rate limit reached",
       {chunk_event("par"), error_event("Rate limit reached")}},
  };
  for (const auto& c : cases) {
    const std::size_t before = events().size();
    backend.on("POST", "/api/llm/chat", streamed(c.pieces));
    EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)), c.answer) << c.name;
    auto all = events();
    EXPECT_EQ(
        std::vector<RecordedEvent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.events)
        << c.name;
  }
}

TEST_F(Streamed, ABodyThatBreaksOffSendsTheClientErrorAndFailsWithIt) {
  Reply reply = streamed({"data: {\"content\":\"half\"}\n", "data: {\"content\":\"rest\"}\n"});
  // The first line is 25 bytes, so breaking after 30 cuts the second; "half" arrives, then
  // llm-error with the call's own failure text.
  reply.chunked = false;  // a Content-Length that the body never reaches
  reply.break_after = 30;
  backend.on("POST", "/api/llm/chat", reply);
  auto result = call("ask_question_streaming", std::string(kQuestion));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_THAT(events(), ElementsAre(chunk_event("half"), error_event(result.error())));
}

TEST_F(Streamed, AFailureStatusSendsOneErrorWithStatusAndText) {
  backend.on("POST", "/api/llm/chat", Reply::text(500, "upstream timed out"));
  // The text is "Backend error", the status with its reason phrase, then the body; no chunk is
  // sent.
  EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)),
            "!Backend error 500 Internal Server Error: upstream timed out");
  EXPECT_THAT(
      events(),
      ElementsAre(error_event("Backend error 500 Internal Server Error: upstream timed out")));
  // The status line is still printed before the call fails.
  EXPECT_EQ(out().back(), "[tavelo] Backend response status: 500 Internal Server Error");
}

TEST_F(Streamed, AFailureStatusWithAnUnreadableBodyHasAnEmptyText) {
  Reply reply = Reply::text(503, "service is restarting");
  // With no body bytes readable, the text after the colon is empty but the call still fails with
  // the status.
  reply.break_after = 0;
  backend.on("POST", "/api/llm/chat", reply);
  EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)),
            "!Backend error 503 Service Unavailable: ");
  EXPECT_THAT(events(), ElementsAre(error_event("Backend error 503 Service Unavailable: ")));
}

TEST_F(Streamed, TheFailureStatusErrorIsSentOnlyIfThePageCanHearIt) {
  // With every emit failing, the call still fails with the status text, not with the emit's
  // failure.
  host.fail_emits("the page went away");
  backend.on("POST", "/api/llm/chat", Reply::text(502, "bad gateway"));
  EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)),
            "!Backend error 502 Bad Gateway: bad gateway");
}

TEST_F(Streamed, NoReplyFailsWithoutAnyEvent) {
  set_backend_url(std::string(kRefusedUrl));
  auto result = call("ask_question_streaming", std::string(kQuestion));
  ASSERT_FALSE(result);
  // A refused connection fails with the prefix and a non-empty reason from the client; since there
  // is no reply, no event is sent.
  EXPECT_THAT(result.error(), ::testing::StartsWith("Failed to connect to backend: "));
  EXPECT_GT(result.error().size(), std::string_view("Failed to connect to backend: ").size());
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(Streamed, RefusedUnlessOnlineAndReady) {
  for (auto s :
       {ConnectionState::Boot, ConnectionState::Connecting, ConnectionState::OfflineLocked}) {
    set_connection(s);
    // Cleared for each state so that out().back() is this call's line: the state line is the last
    // one printed.
    console.clear();
    EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)),
              "!Cannot ask question: not online and ready");
    EXPECT_EQ(out().back(), fmt::format("[tavelo] connection_state: {}", diagnostic_text(s)));
  }
  EXPECT_THAT(backend.requests(), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(Streamed, WithoutAStoredTokenThePlaceholderIsTheBearer) {
  for (bool refused : {false, true}) {
    // Both a missing token and an unreadable keychain fall back to the placeholder, and neither
    // prints to stderr.
    if (refused) store->fail_reads("locked keyring");
    backend.on("POST", "/api/llm/chat", streamed({"data: [DONE]\n"}));
    EXPECT_EQ(answer("ask_question_streaming", std::string(kQuestion)), "null");
    EXPECT_EQ(backend.last_request()->header("Authorization"),
              "Bearer " + net::placeholder_token());
  }
  EXPECT_THAT(err(), IsEmpty());
}

TEST_F(Streamed, TheBodyCarriesEveryArgumentAndTheHistoryInItsOrder) {
  backend.on("POST", "/api/llm/chat", streamed({"data: [DONE]\n"}));
  ASSERT_TRUE(call("ask_question_streaming",
                   R"({"query":"Q","summary":"S","transcript":"them: hi",)"
                   R"("conversationHistory":[{"role":"user","content":"one"},)"
                   R"(["assistant","two",true],{"content":"three","role":"user","x":1}]})"));
  EXPECT_EQ(backend.last_request()->body,
            R"({"userQuery":"Q","summarySoFar":"S","recentTranscript":"them: hi",)"
            R"("conversationHistory":[{"role":"user","content":"one","hasScreenshot":false},)"
            R"({"role":"assistant","content":"two","hasScreenshot":true},)"
            R"({"role":"user","content":"three","hasScreenshot":false}]})");
  EXPECT_THAT(out(), ::testing::Contains("[tavelo] conversation_history: 3 messages"));

  // Cleared so that the Contains check below reads only the second call's lines.
  console.clear();
  ASSERT_TRUE(call("ask_question_streaming",
                   R"({"query":"Q","summary":null,"transcript":null,"conversationHistory":[]})"));
  // An empty list stays [] rather than becoming null.
  EXPECT_EQ(backend.last_request()->body,
            R"({"userQuery":"Q","summarySoFar":null,"recentTranscript":null,)"
            R"("conversationHistory":[]})");
  EXPECT_THAT(out(), ::testing::Contains("[tavelo] conversation_history: 0 messages"));
}

TEST_F(Streamed, BadArgumentsAreRefusedBeforeAnythingHappens) {
  struct Case {
    const char* args;
    const char* error;
  };
  // Each error names the argument and the command; an array entry needs 2 or 3 elements.
  const Case cases[] = {
      {R"({})",
       "invalid args `query` for command `ask_question_streaming`: command "
       "ask_question_streaming missing required key query"},
      {R"({"query":"Q","conversationHistory":[{"role":"user"}]})",
       "invalid args `conversationHistory` for command `ask_question_streaming`: missing field "
       "`content`"},
      {R"({"query":"Q","conversationHistory":[["user"]]})",
       "invalid args `conversationHistory` for command `ask_question_streaming`: invalid length "
       "1, expected struct HistoryMessage with 2 or 3 elements"},
      {R"({"query":"Q","summary":3})",
       "invalid args `summary` for command `ask_question_streaming`: invalid type: integer `3`, "
       "expected a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer("ask_question_streaming", c.args), "!" + std::string(c.error));
  EXPECT_THAT(backend.requests(), IsEmpty());
  // Refused before anything is printed, even the "called" line.
  EXPECT_THAT(out(), IsEmpty());
}

}  // namespace
}  // namespace tavelo::app::assistant_test

// Reply suggestions: the request to the suggest path with the page's token, and the list read
// from the reply.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "assistant_fixture.hpp"

namespace tavelo::app::assistant_test {
namespace {

using ::testing::IsEmpty;

// Arguments as the page sends them: the token, the transcript and the context. The command moves
// the token into the Authorization header and sends only context and transcript in the body, as
// the first test below checks.
constexpr std::string_view kArgs =
    R"({"authToken":"page-token-SECRET-2","transcript":"them: budget?","context":"sales call"})";

class Suggestions : public AssistantTest {
 protected:
  // Hands the same token string that kArgs carries to the fixture's secret(), so the fixture knows
  // this exact value.
  Suggestions() { secret("page-token-SECRET-2"); }
};

// The reply's list mixes strings with a number and a null; only the strings survive, in their
// order, and the extra key "n" is ignored. For example, ["Ask about Q3",7,"Share the deck",null]
// becomes ["Ask about Q3","Share the deck"].
TEST_F(Suggestions, TheStringsOfTheListInOrder) {
  backend.on("POST", "/api/llm/suggest",
             Reply::json(200, R"({"suggestions":["Ask about Q3",7,"Share the deck",null],"n":2})"));
  // answer() gives the command's reply text; the failure tests below show that errors come back as
  // the error text after a leading '!'.
  EXPECT_EQ(answer("get_conversation_suggestions", std::string(kArgs)),
            R"(["Ask about Q3","Share the deck"])");
  const auto request = backend.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/api/llm/suggest");
  EXPECT_EQ(request->header("Authorization"), "Bearer page-token-SECRET-2");
  EXPECT_EQ(request->header("Content-Type"), "application/json");
  // The body holds only context and transcript, with context first, and the token is left out of
  // it.
  EXPECT_EQ(request->body, R"({"context":"sales call","transcript":"them: budget?"})");
  // The page's token is the bearer here, so the keychain store is never read for this command.
  EXPECT_EQ(store->get_calls(), 0u);
  EXPECT_THAT(out(), IsEmpty());
}

// A missing context is not dropped from the body: the key stays and carries null.
TEST_F(Suggestions, WithoutContextTheBodyCarriesNull) {
  backend.on("POST", "/api/llm/suggest", Reply::json(200, R"({"suggestions":[]})"));
  ASSERT_TRUE(call("get_conversation_suggestions", R"({"authToken":"t","transcript":"x"})"));
  EXPECT_EQ(backend.last_request()->body, R"({"context":null,"transcript":"x"})");
}

// A wrong key, a null, a string and a top-level array all give an empty list rather than an error.
TEST_F(Suggestions, ListMissingOrOfAnotherKindGivesNone) {
  for (const char* reply :
       {R"({"ideas":["x"]})", R"({"suggestions":null})", R"({"suggestions":"x"})", R"([])"}) {
    backend.on("POST", "/api/llm/suggest", Reply::json(200, reply));
    EXPECT_EQ(answer("get_conversation_suggestions", std::string(kArgs)), "[]") << reply;
  }
}

TEST_F(Suggestions, TheListGivenTwiceIsADecodingFailure) {
  // The list key repeated is refused even when its first value is null and another key sits
  // between the two.
  for (const char* reply : {R"({"suggestions":["a"],"suggestions":["b"]})",
                            R"({"suggestions":null,"n":1,"suggestions":["b"]})"}) {
    backend.on("POST", "/api/llm/suggest", Reply::json(200, reply));
    EXPECT_EQ(answer("get_conversation_suggestions", std::string(kArgs)),
              "!error decoding response body: duplicate field `suggestions`")
        << reply;
  }
  // Keys that are not read may repeat.
  backend.on("POST", "/api/llm/suggest", Reply::json(200, R"({"n":1,"n":2,"suggestions":["a"]})"));
  // "n" is never read, so giving it twice still decodes, and the list comes through.
  EXPECT_EQ(answer("get_conversation_suggestions", std::string(kArgs)), R"(["a"])");
}

// A non-success status becomes a fixed sentence followed by the reply body, even when that body is
// empty. A 200 reply that is not JSON gives the decoder's error, and a refused connection gives
// some non-empty error whose wording is not fixed here.
TEST_F(Suggestions, Failures) {
  backend.on("POST", "/api/llm/suggest", Reply::text(500, ""));
  EXPECT_EQ(answer("get_conversation_suggestions", std::string(kArgs)),
            "!Failed to get suggestions: ");
  backend.on("POST", "/api/llm/suggest", Reply::text(403, "no plan"));
  EXPECT_EQ(answer("get_conversation_suggestions", std::string(kArgs)),
            "!Failed to get suggestions: no plan");
  backend.on("POST", "/api/llm/suggest", Reply::json(200, "suggestions: none"));
  EXPECT_THAT(answer("get_conversation_suggestions", std::string(kArgs)),
              ::testing::StartsWith("!error decoding response body: "));
  set_backend_url(std::string(kRefusedUrl));
  auto refused = call("get_conversation_suggestions", std::string(kArgs));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

// Neither the locked offline state nor an empty token stops the request.
TEST_F(Suggestions, SentWhateverTheConnectionStateAndWithAnEmptyToken) {
  set_connection(ConnectionState::OfflineLocked);
  backend.on("POST", "/api/llm/suggest", Reply::json(200, R"({"suggestions":["ok"]})"));
  EXPECT_EQ(answer("get_conversation_suggestions", R"({"authToken":"","transcript":"x"})"),
            R"(["ok"])");
  // The whole header line as it arrived: the scheme, its space and nothing after it.
  const auto request = backend.last_request();
  ASSERT_TRUE(request);
  // Exactly one Authorization header is sent, and its value is "Bearer " with the trailing space
  // and nothing after it.
  EXPECT_EQ(request->header_count("Authorization"), 1u);
  EXPECT_THAT(request->head, ::testing::HasSubstr("\r\nAuthorization: Bearer \r\n"));
}

// Suggestions have no time-out, and the page asks again every few seconds: a backend that stops
// answering them must not hold up anything else.
TEST_F(Suggestions, AHundredUnansweredOnesHoldUpNoStreamedAnswer) {
  using namespace std::chrono_literals;
  // The gate keeps every suggest reply waiting until open() is called.
  auto answer_them = std::make_shared<Gate>();
  Reply late = Reply::json(200, R"({"suggestions":["late"]})");
  late.hold = answer_them;
  backend.on("POST", "/api/llm/suggest", late);
  backend.on("POST", "/api/llm/chat",
             streamed({"data: {\"content\":\"Still here.\"}\n", "data: [DONE]\n"}));

  constexpr int kSilent = 100;
  auto answered = std::make_shared<std::atomic<int>>(0);
  // All hundred calls are dispatched on the main thread. ASSERT_TRUE inside the lambda only leaves
  // the lambda, not the test.
  host.run_on_main([&] {
    for (int i = 0; i < kSilent; ++i) {
      shell::Call suggest{"get_conversation_suggestions", std::string(kArgs),
                          host.find_window("main"), [answered](shell::Answer a) {
                            if (a && *a == R"(["late"])") ++*answered;
                          }};
      ASSERT_TRUE(dispatcher->dispatch_command(std::move(suggest)));
    }
  });
  // Waiting until all hundred requests have reached the backend proves they are in flight and
  // unanswered before the chat question is asked.
  EXPECT_TRUE(backend.wait_for_requests(kSilent, 20s))
      << "only " << backend.requests().size() << " of the suggestions reached the backend";

  auto streamed_answer =
      host.invoke(*dispatcher, "ask_question_streaming", R"({"query":"Anyone?"})", 20s);
  // A failed call is shown as '!' plus its error, so a failure reads differently from the expected
  // "null".
  EXPECT_EQ(streamed_answer ? *streamed_answer : "!" + streamed_answer.error(), "null");
  EXPECT_THAT(events(), ::testing::ElementsAre(chunk_event("Still here."), kDoneEvent));
  // The gate is still shut, so no suggestion can have been answered yet.
  EXPECT_EQ(answered->load(), 0);

  // Once the backend answers, every waiting suggestion gets its reply.
  answer_them->open();
  // Polls every 10 ms for up to 30 s until all hundred callbacks have counted their reply.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       answered->load() < kSilent && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered->load(), kSilent);
}

}  // namespace
}  // namespace tavelo::app::assistant_test

// Screen assist through the dispatcher: which screenshot is sent (the newest kept one while it is
// younger than five seconds, else a new capture), the request, and each way the call can fail.
// The screen is the fake platform of the screen capture, which dates screenshots back instead of
// letting the test wait for them to age.
#include <gmock/gmock.h>

#include <chrono>

#include "assistant/commands.hpp"
#include "assistant_fixture.hpp"
#include "backend/sent_requests.hpp"
#include "fake_screen.hpp"
#include "net/endpoints.hpp"
#include "net/transfer.hpp"
#include "screen/screen_slot.hpp"
#include "support/run.hpp"

namespace tavelo::app::assistant_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Base64 of what the fake encoder returns for its n-th call on a 64 by 48 screen.
std::string shot_base64(int n) {
  // Mirrors the fake encoder's text for its n-th encode, base64-encoded as the request carries it;
  // each test has a new screen, so its first capture is #1.
  const std::string text = fmt::format("JPEG 64x48 #{}", n);
  return audio::base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// One 64 by 48 monitor, a slot that holds a capture or stays empty, and a chat reply of one chunk
// and the done marker, so a plain assist answers null with a chunk event and llm-done.
class ScreenAssist : public AssistantTest {
 protected:
  explicit ScreenAssist(bool with_capture = true) {
    // A single solid 64 by 48 image, the size shot_base64 assumes.
    screen.source->set_monitors(
        std::vector<fakes::FakeMonitorSpec>{{true, fakes::solid(64, 48, {10, 20, 30})}});
    // With with_capture false the slot is left without a capture, which ScreenAssistWithoutCapture
    // uses to reach the "not initialized" refusal.
    slot = with_capture ? create_screen_capture(audio::ScreenCaptureConfig{}, screen.platform())
                        : std::make_shared<ScreenCaptureSlot>(screen.platform());
    manage(slot);
    start();
    backend.on("POST", "/api/llm/chat",
               streamed({"data: {\"content\":\"It is a chart.\"}\n", "data: [DONE]\n"}));
  }

  // The slot is never written in these tests: a moment's read lock is enough to reach it.
  const audio::ScreenCapture& capture() { return ***slot->try_read(); }

  // A screenshot taken now through the capture, as the periodic task would.
  audio::Screenshot capture_now() {
    // testing::run waits for the capture task and gives its result or error.
    auto shot = testing::run(capture().capture_now());
    EXPECT_TRUE(shot) << shot.error().display();
    return *shot;
  }
  // The newest kept screenshot, or nullopt when none is kept.
  std::optional<audio::Screenshot> newest() { return testing::run(capture().latest()); }
  // The single image of the last request to the chat path.
  std::string sent_image() {
    // Returns a marker text instead of failing, so a mismatch shows up in the comparison's output.
    auto request = backend.last_request();
    if (!request) return "(no request)";
    auto body = nlohmann::json::parse(request->body);
    if (body["screenImages"].size() != 1) return "(not one image)";
    return body["screenImages"][0].get<std::string>();
  }

  fakes::FakeScreen screen;
  std::shared_ptr<ScreenCaptureSlot> slot;
};

TEST_F(ScreenAssist, AScreenshotOf3Point9SecondsIsSentAsItIs) {
  // Dates the next capture 3.9 s in the past; it is reset to 0 so any later capture is current.
  screen.set_backdate(3900ms);
  const audio::Screenshot kept = capture_now();
  screen.set_backdate(0ms);

  EXPECT_EQ(answer("trigger_screen_assist"), "null");
  // Under five seconds, the kept screenshot is reused: the only capture start is that of
  // capture_now.
  EXPECT_EQ(screen.source->capture_starts().size(), 1u);  // no new capture
  EXPECT_EQ(sent_image(), kept.base64);
  EXPECT_EQ(sent_image(), shot_base64(1));
  EXPECT_THAT(events(), ElementsAre(chunk_event("It is a chart."), kDoneEvent));
}

TEST_F(ScreenAssist, AScreenshotOfFiveSecondsIsReplacedByANewCapture) {
  // Exactly five seconds is already too old: a screenshot is kept only while it is younger than
  // that.
  screen.set_backdate(5000ms);
  capture_now();
  screen.set_backdate(0ms);

  EXPECT_EQ(answer("trigger_screen_assist"), "null");
  EXPECT_EQ(screen.source->capture_starts().size(), 2u);
  // The second encode's output is what gets sent.
  EXPECT_EQ(sent_image(), shot_base64(2));
  auto latest = newest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->base64, shot_base64(2));  // the new capture is the newest kept one
}

TEST_F(ScreenAssist, WithoutAKeptScreenshotOneIsTaken) {
  EXPECT_EQ(answer("trigger_screen_assist"), "null");
  // The new capture is kept, so the second call finds it younger than five seconds.
  EXPECT_EQ(screen.source->capture_starts().size(), 1u);
  EXPECT_EQ(sent_image(), shot_base64(1));
  // A second call within five seconds reuses it.
  EXPECT_EQ(answer("trigger_screen_assist"), "null");
  EXPECT_EQ(screen.source->capture_starts().size(), 1u);
  EXPECT_EQ(sent_image(), shot_base64(1));
}

TEST_F(ScreenAssist, TheRequestAndTheConsole) {
  const std::string token = "eyJ.screen-token-SECRET.sig";
  store_token(token);
  // Declared before the call whose transfer settings are read from it below.
  fakes::SentRequests sent;
  EXPECT_EQ(answer("trigger_screen_assist",
                   R"({"conversationHistory":[{"role":"user","content":"What's on my screen?",)"
                   R"("hasScreenshot":true}]})"),
            "null");
  const auto request = backend.last_request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/api/llm/chat");
  EXPECT_EQ(request->header("Authorization"), "Bearer " + token);
  EXPECT_EQ(request->header("Content-Type"), "application/json");
  // Field order is fixed: userQuery, screenImages, then the history exactly as it was passed in.
  EXPECT_EQ(request->body,
            R"({"userQuery":"Analyze my screen and help me. If there's a problem, solve it. If )"
            R"(there's code, explain or improve it. If there's a question, answer it. Be specific )"
            R"(and actionable.","screenImages":[")" +
                shot_base64(1) +
                R"("],"conversationHistory":[{"role":"user","content":"What's on my screen?",)"
                R"("hasScreenshot":true}]})");
  // The request text as sent, measured apart from the literal above it is compared with.
  EXPECT_EQ(nlohmann::json::parse(request->body)["userQuery"].get<std::string>().size(), 164u);
  // The screenshot line gives the base64 length; neither the token nor the image itself is
  // printed.
  EXPECT_THAT(
      out(),
      ElementsAre("[tavelo] trigger_screen_assist called",
                  "[tavelo] conversation_history: 1 messages",
                  fmt::format("[tavelo] Got screenshot, {} chars base64", shot_base64(1).size()),
                  "[tavelo] Calling backend with screen image: " + backend.url() + "/api/llm/chat",
                  "[tavelo] Backend response status: 200 OK"));
  // 120 s for the whole exchange, counted from when the request was made.
  const auto carried = sent.last_to("/api/llm/chat");
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->timeout, std::chrono::milliseconds(120s));
  ASSERT_TRUE(carried->deadline_after);
  // Between 118 and 120 s leaves up to 2 s between making the request and reading this record.
  EXPECT_LE(*carried->deadline_after, 120s);
  EXPECT_GT(*carried->deadline_after, 118s);
}

TEST_F(ScreenAssist, AClientThatCannotBeMadeFailsBeforeTheCallingLine) {
  const std::string reason = "error building HTTP client: out of memory";
  // Cleared right after the call so that it reaches no later call.
  net::detail::set_handle_failure_for_testing(reason);
  const std::string result = answer("trigger_screen_assist");
  net::detail::set_handle_failure_for_testing(std::nullopt);
  EXPECT_EQ(result, "!" + reason);
  // The screenshot is already taken, but the client fails before the "Calling backend" line, so no
  // request is made and no event is sent.
  EXPECT_THAT(
      out(),
      ElementsAre("[tavelo] trigger_screen_assist called",
                  "[tavelo] conversation_history: 0 messages",
                  fmt::format("[tavelo] Got screenshot, {} chars base64", shot_base64(1).size())));
  EXPECT_THAT(backend.requests(), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(ScreenAssist, WithoutHistoryOrTokenTheBodyCarriesNullAndThePlaceholderIsSent) {
  // An explicit null history stays null in the body and is printed as 0 messages; with no stored
  // token, the placeholder is the bearer.
  EXPECT_EQ(answer("trigger_screen_assist", R"({"conversationHistory":null})"), "null");
  EXPECT_THAT(backend.last_request()->body, ::testing::EndsWith(R"("conversationHistory":null})"));
  EXPECT_EQ(backend.last_request()->header("Authorization"), "Bearer " + net::placeholder_token());
  EXPECT_THAT(out(), ::testing::Contains("[tavelo] conversation_history: 0 messages"));
}

TEST_F(ScreenAssist, RefusedUnlessOnlineAndReadyBeforeAnyCapture) {
  set_connection(ConnectionState::Connecting);
  // The state is checked before any monitor is listed.
  EXPECT_EQ(answer("trigger_screen_assist"), "!Cannot use screen assist: not online and ready");
  EXPECT_EQ(screen.source->listings(), 0);
  EXPECT_THAT(backend.requests(), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(ScreenAssist, AFailedCaptureFailsTheCallBeforeAnyRequest) {
  struct Case {
    const char* name;
    fakes::Listing listing;
    std::string error;
  };
  // A listing is either an error or a list of monitors; each error message nests the capture's
  // prefixes around the platform's text.
  const Case cases[] = {
      {"monitors cannot be listed", std::unexpected(std::string("cannot open display :9")),
       "Failed to capture screen: Capture error: Failed to get monitors: cannot open display :9"},
      {"no monitor at all", std::vector<fakes::FakeMonitorSpec>{},
       "Failed to capture screen: Device not found: No monitor found"},
      {"the monitor cannot be captured",
       std::vector<fakes::FakeMonitorSpec>{{true, std::unexpected(std::string("BadMatch"))}},
       "Failed to capture screen: Capture error: Failed to capture screen: BadMatch"},
  };
  for (const auto& c : cases) {
    screen.source->set_monitors(c.listing);
    EXPECT_EQ(answer("trigger_screen_assist"), "!" + c.error) << c.name;
  }
  EXPECT_THAT(backend.requests(), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
  // Failed captures keep nothing.
  EXPECT_FALSE(newest());
}

TEST_F(ScreenAssist, AStaleScreenshotIsNotAFallbackForAFailedCapture) {
  // Six seconds is too old, so a new capture is needed, and its encoding fails.
  screen.set_backdate(6s);
  const audio::Screenshot kept = capture_now();
  screen.encoder->fail_with("quality out of range");
  EXPECT_EQ(
      answer("trigger_screen_assist"),
      "!Failed to capture screen: Capture error: Failed to encode JPEG: quality out of range");
  EXPECT_THAT(backend.requests(), IsEmpty());
  // The call fails instead of sending the stale screenshot, and the kept one is not replaced.
  EXPECT_EQ(newest()->base64, kept.base64);  // the list is as it was
}

TEST_F(ScreenAssist, RepliesEndAsStreamedAnswersDo) {
  struct Case {
    const char* name;
    Reply reply;
    std::string answer;
    std::vector<RecordedEvent> events;
  };
  // An error line ends the call with its text after any earlier chunks; a failure status gives one
  // error with the status, its reason phrase and the body; a body that ends without the done
  // marker still gives llm-done.
  const Case cases[] = {
      {"an error message",
       streamed({"data: {\"content\":\"Looks\"}\n", "data: {\"error\":\"Image too large\"}\n"}),
       "!Image too large",
       {chunk_event("Looks"), error_event("Image too large")}},
      {"a failure status",
       Reply::text(429, "slow down"),
       "!Backend error 429 Too Many Requests: slow down",
       {error_event("Backend error 429 Too Many Requests: slow down")}},
      {"the end of the body",
       streamed({"data: {\"content\":\"Done\"}\n"}),
       "null",
       {chunk_event("Done"), kDoneEvent}},
  };
  for (const auto& c : cases) {
    // Counted first, so that only this case's events are compared.
    const std::size_t before = events().size();
    backend.on("POST", "/api/llm/chat", c.reply);
    EXPECT_EQ(answer("trigger_screen_assist"), c.answer) << c.name;
    auto all = events();
    EXPECT_EQ(
        std::vector<RecordedEvent>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.events)
        << c.name;
  }
  set_backend_url(std::string(kRefusedUrl));
  // The rest of the message comes from the HTTP client, so only the prefix is checked.
  EXPECT_THAT(answer("trigger_screen_assist"),
              ::testing::StartsWith("!Failed to connect to backend: "));
}

class ScreenAssistWithoutCapture : public ScreenAssist {
 protected:
  ScreenAssistWithoutCapture() : ScreenAssist(false) {}
};

TEST_F(ScreenAssistWithoutCapture, AnEmptySlotIsRefused) {
  // An empty slot is refused before any monitor is listed.
  EXPECT_EQ(answer("trigger_screen_assist"), "!Screen capture not initialized");
  EXPECT_EQ(screen.source->listings(), 0);
  EXPECT_THAT(backend.requests(), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
}

}  // namespace
}  // namespace tavelo::app::assistant_test

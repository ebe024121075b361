// The live-transcription and microphone commands as the page calls them, through the dispatcher,
// against the fake backend (speech-service key, upload), the fake speech service and real
// captures on the fake audio layers.

#include "speech/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/fake_backend.hpp"
#include "core/state.hpp"
#include "deadline.hpp"
#include "fakes/audio_sources.hpp"
#include "net/endpoints.hpp"
#include "speech/capture_slots.hpp"
#include "speech/streamer_slots.hpp"
#include "support/command_harness.hpp"
#include "support/run.hpp"
#include "support/speech_env.hpp"

namespace tavelo::transcription_test {
namespace {

using app::MicCaptureSlot;
using app::SystemCaptureSlot;
using fakes::FakeBackend;
using fakes::ReceivedMessage;
using fakes::Reply;

// kKeyReply is the body the fake backend returns on the key route, kKey the key inside it and
// kToken the sign-in token; the constructor registers them as secrets so TearDown can show none of
// them reaches the console.
constexpr std::string_view kKeyReply = R"({"apiKey":"dg-key-SECRET-1"})";
constexpr std::string_view kKey = "dg-key-SECRET-1";
constexpr std::string_view kToken = "tok-SECRET-sign-in-77";

// Returns the first line starting with the prefix, or an empty string when none does, so tests can
// compare against "" to show a line is absent.
std::string prefixed_line(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines)
    if (l.starts_with(prefix)) return l;
  return {};
}

// Fixture with the fake speech service, the fake backend serving the key, fake microphone and
// system-audio layers, and both streamers; build decides which capture slots are filled and then
// starts the dispatcher.
class CommandsTest : public ::testing::Test, public testing::CommandHarness {
 protected:
  struct Sources {
    bool mic;
    bool system;
  };

  // first is computed from speech in its initializer, which works because speech is declared
  // before it; connection indices in the tests are counted from this value instead of from zero.
  CommandsTest() : speech(speech_service()), first(speech.connections()) {
    // The backend URL is set before any command runs, so the key request of
    // start_deepgram_streaming goes to the fake backend.
    set_backend_url(backend.url());
    backend.on("GET", "/api/stt/deepgram-key", Reply::json(200, std::string(kKeyReply)));
    secret(std::string(kKey));
    secret(std::string(kToken));
    // The placeholder token sent when none is stored is also registered, so it must not reach the
    // console either.
    secret(placeholder);
  }

  void build() { build(Sources{true, true}); }
  // Each source either gets a capture created on its fake layer, whose create result is
  // dereferenced directly so creation is expected to succeed, or an empty slot, which stands for a
  // device that is not available.
  void build(Sources sources) {
    auto mic =
        sources.mic
            ? std::make_shared<MicCaptureSlot>(std::move(*audio::MicCapture::create(mic_host)))
            : std::make_shared<MicCaptureSlot>(std::nullopt);
    auto system = sources.system ? std::make_shared<SystemCaptureSlot>(std::move(
                                       *audio::SCKSystemAudioCapture::create(system_source)))
                                 : std::make_shared<SystemCaptureSlot>(std::nullopt);
    // All four slots are handed over before start, so the dispatcher sees them from its first
    // command; the streamer slots are managed whether or not their captures exist.
    manage(mic);
    manage(system);
    manage(mic_streamer);
    manage(system_streamer);
    start();
  }

  // Stores the sign-in token through the harness, so the key request carries it instead of the
  // placeholder.
  void store_token() { CommandHarness::store_token(std::string(kToken)); }

  // Every task of the test has ended, and no secret reached the console.
  void TearDown() override {
    // Stops any streaming a test left running so the started and ended counts below can balance;
    // its answer is ignored because some tests already stopped or never started.
    if (dispatcher) (void)call("stop_deepgram_streaming");
    // Counts console lines starting with the prefix; every started task is expected to print a
    // matching end line.
    const auto count = [&](std::string_view prefix) {
      std::size_t n = 0;
      for (const auto& l : console.out())
        if (l.starts_with(prefix)) ++n;
      return n;
    };
    // Each feeder and forwarder per source, and for each connection the receiver and audio sender,
    // has to log its end; eventually polls because those tasks finish after the stop command
    // answers.
    EXPECT_TRUE(eventually([&] {
      return count("[tavelo] MIC audio feeder started") ==
                 count("[tavelo] MIC audio feeder ended") &&
             count("[tavelo] SYSTEM audio feeder started") ==
                 count("[tavelo] SYSTEM audio feeder ended") &&
             count("[tavelo] MIC transcript forwarder started") ==
                 count("[tavelo] MIC transcript forwarder ended") &&
             count("[tavelo] SYSTEM transcript forwarder started") ==
                 count("[tavelo] SYSTEM transcript forwarder ended") &&
             count("[deepgram] Connected to Deepgram!") ==
                 count("[deepgram] Receiver task ended") &&
             count("[deepgram] Connected to Deepgram!") ==
                 count("[deepgram] Audio sender task ended (");
    }));
    expect_no_secret_printed();
  }

  // The stream of the built microphone once it plays.
  std::shared_ptr<testing::FakeStreamControl> mic_stream() {
    // Blocks until the microphone device plays a stream and returns its control, which the tests
    // use to deliver samples into the capture.
    return mic_host->device()->wait_for_playing_stream();
  }

  fakes::FakeSpeechService& speech;
  std::size_t first;
  FakeBackend backend;
  std::shared_ptr<testing::FakeInputHost> mic_host = testing::fake_microphone_host();
  std::shared_ptr<testing::FakeSystemAudioSource> system_source =
      testing::fake_system_audio_source();
  std::shared_ptr<app::MicDeepgramStreamer> mic_streamer =
      std::make_shared<app::MicDeepgramStreamer>();
  std::shared_ptr<app::SystemDeepgramStreamer> system_streamer =
      std::make_shared<app::SystemDeepgramStreamer>();
  std::string placeholder = net::placeholder_token();
};

TEST_F(CommandsTest, StreamsBothSourcesAndForwardsTheirTranscriptsLabelled) {
  build();
  store_token();
  console.clear();  // the captures' creation lines
  ASSERT_EQ(answer("start_deepgram_streaming"), "null");

  // The key request is the backend's last request here, and it has to carry the stored sign-in
  // token as its Bearer value.
  auto key_request = backend.last_request();
  ASSERT_TRUE(key_request.has_value());
  EXPECT_EQ(key_request->method, "GET");
  EXPECT_EQ(key_request->target, "/api/stt/deepgram-key");
  EXPECT_EQ(key_request->header("Authorization"), fmt::format("Bearer {}", kToken));
  // One connection per source; the mic streamer connects first, so its connection is first and the
  // system's is first + 1.
  ASSERT_TRUE(speech.wait_for_connections(first + 2));
  const std::size_t mic = first, system = first + 1;
  for (std::size_t c : {mic, system}) {
    EXPECT_EQ(speech.handshakes()[c].header("Authorization"), fmt::format("Token {}", kKey));
    // Both connections present the fetched key with the Token scheme and use the same query
    // string.
    EXPECT_EQ(speech.handshakes()[c].query(), kQuery);
  }

  // These eight lines open the output in exactly this order, before any other task of the start
  // has printed.
  const std::vector<std::string> expected_start = {
      "[tavelo] start_deepgram_streaming called (dual stream mode)",
      fmt::format("[tavelo] Backend URL: {}", backend.url()),
      fmt::format("[tavelo] Fetching Deepgram key from: {}/api/stt/deepgram-key", backend.url()),
      "[tavelo] Deepgram key response status: 200 OK",
      fmt::format("[tavelo] Got Deepgram API key ({} chars)", kKey.size()),
      "[tavelo] Setting up MIC stream (You)...",
      "[deepgram] Connecting to Deepgram...",
      "[deepgram] Connected to Deepgram!",
  };
  auto lines = out();
  ASSERT_GE(lines.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected_start.size()),
            expected_start);
  // Then, in this order among the other tasks' lines:
  const std::vector<std::string> later = {
      "[tavelo] Mic capture started", "[tavelo] Setting up SYSTEM AUDIO stream (Them)...",
      "[tavelo] System audio capture started", "[tavelo] Deepgram dual streaming fully started!"};
  // Walks the output once and advances at each next expected line, so at reaches 4 only when the
  // four lines appear in this order, with other lines allowed in between.
  std::size_t at = 0;
  for (const auto& l : lines)
    if (at < later.size() && l == later[at]) ++at;
  EXPECT_EQ(at, later.size());
  EXPECT_EQ(answer("is_deepgram_streaming"), "true");

  // The microphone's samples go to the first connection, the system audio's to the second.
  std::vector<std::int16_t> samples(320, 1000);
  samples[0] = -2;
  ASSERT_TRUE(mic_stream()->deliver(samples));
  ASSERT_TRUE(eventually([&] { return !speech.messages(mic).empty(); }));
  auto frame = speech.messages(mic).at(0);
  EXPECT_EQ(frame.kind, ReceivedMessage::Kind::Binary);
  ASSERT_EQ(frame.data.size(), 640u);
  EXPECT_EQ(static_cast<unsigned char>(frame.data[0]), 0xFE);
  EXPECT_EQ(static_cast<unsigned char>(frame.data[1]), 0xFF);
  auto system_stream = system_source->wait_for_stream();
  ASSERT_NE(system_stream, nullptr);
  // 160 float samples arrive as 320 bytes, two bytes per sample, so system audio is not sent as
  // 4-byte floats.
  std::vector<float> floats(160, 0.5f);
  system_stream->deliver_floats(floats);
  ASSERT_TRUE(eventually([&] { return !speech.messages(system).empty(); }));
  EXPECT_EQ(speech.messages(system).at(0).data.size(), 320u);
  EXPECT_EQ(speech.messages(mic).size(), 1u);  // no empty frames in between

  // A Metadata message goes first; waiting for exactly two events shows it produces none, and only
  // the two Results messages become events.
  speech.send_text(mic, R"({"type":"Metadata","request_id":"x"})");
  // results_json takes the transcript, the is_final text ("true" or empty) and the confidence; the
  // empty text becomes is_final false in the event.
  speech.send_text(mic, results_json("hello there", "true", 0.75f));
  speech.send_text(system, results_json("them speaking", "", 0.5f));
  auto events = host.wait_for_events(2);
  ASSERT_EQ(events.size(), 2u);
  // Events from the two connections can arrive in either order, so they are sorted by payload;
  // "them" sorts before "you", which fixes the indices below.
  std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.payload < b.payload; });
  EXPECT_EQ(events[0].event, "deepgram-transcript");
  EXPECT_EQ(events[0].payload,
            R"({"speaker":"them","text":"them speaking","is_final":false,"confidence":0.5})");
  EXPECT_EQ(events[1].payload,
            R"({"speaker":"you","text":"hello there","is_final":true,"confidence":0.75})");

  // The feeders report once a second.
  const auto reported = [&](std::string_view prefix, std::string_view total) {
    return eventually([&] {
      for (const auto& l : out())
        if (l.starts_with(prefix) && l.find(total) != std::string::npos) return true;
      return false;
    });
  };
  // The totals, 320 and 160, are exactly the samples delivered above, so each feeder counts only
  // its own source.
  EXPECT_TRUE(
      reported("[tavelo] MIC audio feeder: tick=", ", total_samples_sent=320, empty_reads="));
  EXPECT_TRUE(
      reported("[tavelo] SYSTEM audio feeder: tick=", ", total_samples_sent=160, empty_reads="));

  ASSERT_EQ(answer("stop_deepgram_streaming"), "null");
  EXPECT_EQ(answer("is_deepgram_streaming"), "false");
  EXPECT_TRUE(speech.wait_for_close(mic));
  EXPECT_TRUE(speech.wait_for_close(system));
  // The mic feeder notices the streamer is gone and stops, while the system feeder's last line
  // carries its final total.
  EXPECT_TRUE(wait_line(console, "[tavelo] MIC audio feeder: streamer not running, stopping"));
  EXPECT_TRUE(wait_line(console, "[tavelo] SYSTEM audio feeder ended (total_samples_sent=160)"));
  EXPECT_TRUE(wait_line(console, "[tavelo] MIC transcript forwarder ended"));
  EXPECT_TRUE(wait_line(console, "[tavelo] Deepgram streaming stopped (both streams)"));
  // Stopping streaming also stops the system-audio stream on the fake source.
  EXPECT_TRUE(system_stream->stopped());
  EXPECT_TRUE(err().empty()) << err().front();
}

// One row per broken key response: the reply served, the expected error answer, the expected
// console error line, and whether the status line is printed.
struct KeyFailure {
  std::string name;
  Reply reply;
  std::string result;       // the sentence, or its start when it ends with "..."
  std::string error_line;   // the "[tavelo] ERROR: ..." line, or its start
  bool status_line = true;  // "Deepgram key response status: ..." printed
};

class KeyFailureTest : public CommandsTest, public ::testing::WithParamInterface<KeyFailure> {};

// A pattern ending in "..." matches any text that starts with the part before the dots, so "error
// decoding response body: ..." accepts any decoder message; any other pattern has to match
// exactly.
bool matches(const std::string& text, const std::string& pattern) {
  if (pattern.ends_with("...")) return text.starts_with(pattern.substr(0, pattern.size() - 3));
  return text == pattern;
}

TEST_P(KeyFailureTest, FailsTheStartWithItsSentenceAndStartsNothing) {
  const KeyFailure& c = GetParam();
  build();
  // Registered after the constructor's route, the row's reply is the one the backend serves.
  backend.on("GET", "/api/stt/deepgram-key", c.reply);
  const std::string result = answer("start_deepgram_streaming");
  // Error answers carry a leading "!", so the row's sentence is prefixed with it before matching.
  EXPECT_TRUE(matches(result, "!" + c.result)) << result;
  const std::string line = prefixed_line(out(), "[tavelo] ERROR: ");
  EXPECT_TRUE(matches(line, c.error_line)) << line;
  // The status line is printed whenever a response arrived, and every row gets one; the
  // unreachable-backend test shows the case where it is absent.
  EXPECT_EQ(!prefixed_line(out(), "[tavelo] Deepgram key response status: ").empty(),
            c.status_line);
  EXPECT_EQ(answer("is_deepgram_streaming"), "false");
  // No new connection and no mic setup line show that a key failure stops the start before any
  // streamer is created.
  EXPECT_EQ(speech.connections(), first);
  EXPECT_EQ(prefixed_line(out(), "[tavelo] Setting up MIC"), "");
}

// Rows cover a non-200 reply, whose body becomes the message, JSON without a string apiKey (null,
// missing, a number, a list), a duplicated key, and a body that is not JSON; the last two fail
// while decoding and add "Failed to parse" to the console line.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyFailureTest,
    ::testing::Values(
        KeyFailure{"Status401", Reply::text(401, "no key for you"),
                   "Failed to get Deepgram key: no key for you",
                   "[tavelo] ERROR: Failed to get Deepgram key: no key for you"},
        KeyFailure{"NullKey", Reply::json(200, R"({"apiKey": null})"), "No apiKey in response",
                   R"([tavelo] ERROR: No apiKey in response: {"apiKey": null})"},
        KeyFailure{"NoKey", Reply::json(200, R"({"key":"x"})"), "No apiKey in response",
                   R"([tavelo] ERROR: No apiKey in response: {"key":"x"})"},
        KeyFailure{"NumberKey", Reply::json(200, R"({"apiKey":5})"), "No apiKey in response",
                   "[tavelo] ERROR: No apiKey in response: ..."},
        KeyFailure{"List", Reply::json(200, "[]"), "No apiKey in response",
                   "[tavelo] ERROR: No apiKey in response: []"},
        KeyFailure{"KeyTwice", Reply::json(200, R"({"apiKey":"a","apiKey":"b"})"),
                   "error decoding response body: duplicate field `apiKey`",
                   "[tavelo] ERROR: Failed to parse Deepgram key response: error decoding response "
                   "body: duplicate field `apiKey`"},
        KeyFailure{"NotJson", Reply::text(200, "surely not json"),
                   "error decoding response body: ...",
                   "[tavelo] ERROR: Failed to parse Deepgram key response: error decoding response "
                   "body: ..."}),
    [](const auto& info) { return info.param.name; });

TEST_F(CommandsTest, AKeyRequestWithoutReplyFailsTheStart) {
  build();
  // Port 1 on the loopback address is used so the key request gets no response at all, which
  // yields a fetch error and no status line.
  set_backend_url("http://127.0.0.1:1");
  const std::string result = answer("start_deepgram_streaming");
  EXPECT_TRUE(result.starts_with("!Failed to fetch Deepgram key: ")) << result;
  // The console error line repeats the answer without its leading "!".
  EXPECT_EQ(prefixed_line(out(), "[tavelo] ERROR: "), "[tavelo] ERROR: " + result.substr(1));
  EXPECT_EQ(prefixed_line(out(), "[tavelo] Deepgram key response status: "), "");
}

TEST_F(CommandsTest, WithoutAStoredTokenTheKeyRequestCarriesThePlaceholder) {
  build();
  ASSERT_EQ(answer("start_deepgram_streaming"), "null");
  // With no token stored, the key request still sends a Bearer header, carrying the placeholder.
  EXPECT_EQ(backend.last_request()->header("Authorization"), "Bearer " + placeholder);
}

// The first start succeeds and connects both streamers; the restart's key request then gets a 500,
// and the checks show each running streamer was stopped even though the restart itself fails.
TEST_F(CommandsTest, AFailedRestartStopsTheEarlierStreamsAndLeavesBothSlotsEmpty) {
  build();
  ASSERT_EQ(answer("start_deepgram_streaming"), "null");
  ASSERT_TRUE(speech.wait_for_connections(first + 2));
  backend.on("GET", "/api/stt/deepgram-key", Reply::text(500, "down"));
  EXPECT_EQ(answer("start_deepgram_streaming"), "!Failed to get Deepgram key: down");
  EXPECT_EQ(answer("is_deepgram_streaming"), "false");
  // try_read has to succeed at once, so no task still holds the slot, and the optional inside it
  // is empty.
  EXPECT_EQ(mic_streamer->slot->try_read().value()->has_value(), false);
  EXPECT_EQ(system_streamer->slot->try_read().value()->has_value(), false);
  EXPECT_EQ(count_line(console, "[tavelo] Stopping existing mic Deepgram streamer before restart"),
            1u);
  EXPECT_EQ(
      count_line(console, "[tavelo] Stopping existing system Deepgram streamer before restart"),
      1u);
  EXPECT_TRUE(speech.wait_for_close(first));
  EXPECT_TRUE(speech.wait_for_close(first + 1));
  // Both feeders end with zero samples sent because nothing was delivered to either capture.
  EXPECT_TRUE(wait_line(console, "[tavelo] MIC audio feeder ended (total_samples_sent=0)"));
  EXPECT_TRUE(wait_line(console, "[tavelo] SYSTEM audio feeder ended (total_samples_sent=0)"));
  // The captures started by the first start keep running.
  EXPECT_EQ(answer("is_transcription_active"), "true");
}

TEST_F(CommandsTest, AMicrophoneStreamerThatCannotConnectFailsTheStart) {
  build();
  // The mic connection's handshake is refused with 403, and the setting is cleared right after so
  // later connections and TearDown are not refused.
  speech.refuse_handshakes(403, first);
  const std::string result = answer("start_deepgram_streaming");
  speech.refuse_handshakes(std::nullopt);
  // The connection failure is wrapped as a capture error in the answer, and the console line adds
  // which streamer failed.
  EXPECT_TRUE(result.starts_with("!Capture error: WebSocket connection failed: ")) << result;
  EXPECT_EQ(prefixed_line(out(), "[tavelo] ERROR: "),
            "[tavelo] ERROR: Failed to start mic Deepgram streamer: " + result.substr(1));
  EXPECT_EQ(answer("is_deepgram_streaming"), "false");
  // The mic capture was never started, because the mic streamer failed before it.
  EXPECT_EQ(answer("is_transcription_active"), "false");
}

TEST_F(CommandsTest, WithoutAMicrophoneTheStartFailsButItsStreamerRunsUntilStop) {
  // With no microphone capture the mic streamer has already connected (one connection) when the
  // missing capture is found, and it stays in its slot, so streaming reports true until stop
  // closes it.
  build({.mic = false, .system = true});
  EXPECT_EQ(answer("start_deepgram_streaming"), "!Microphone not initialized");
  EXPECT_EQ(answer("is_deepgram_streaming"), "true");
  EXPECT_EQ(speech.connections(), first + 1);
  // No line starting with "[tavelo] MIC" means neither the mic feeder nor the mic forwarder was
  // started.
  EXPECT_EQ(prefixed_line(out(), "[tavelo] MIC"), "");  // no feeder, no forwarder
  EXPECT_EQ(answer("stop_deepgram_streaming"), "null");
  EXPECT_EQ(answer("is_deepgram_streaming"), "false");
  EXPECT_TRUE(speech.wait_for_close(first));
}

TEST_F(CommandsTest, WithoutSystemAudioCaptureOnlyTheMicrophoneStreams) {
  build({.mic = true, .system = false});
  EXPECT_EQ(answer("start_deepgram_streaming"), "null");
  auto lines = out();
  // Without a system capture, start prints a warning and still succeeds with the microphone alone.
  auto warning = std::find(
      lines.begin(), lines.end(),
      "[tavelo] WARNING: System audio capture not available, only mic will be transcribed");
  ASSERT_NE(warning, lines.end());
  ASSERT_NE(warning + 1, lines.end());
  // The closing line follows (other tasks' lines may come between).
  EXPECT_NE(std::find(warning + 1, lines.end(), "[tavelo] Deepgram dual streaming fully started!"),
            lines.end());
  // Only one connection was made: no system streamer is created when the system capture is
  // missing.
  EXPECT_EQ(speech.connections(), first + 1);
  EXPECT_EQ(answer("is_deepgram_streaming"), "true");
  EXPECT_TRUE(wait_line(console, "[tavelo] MIC audio feeder started"));
  // Counted right away, after the mic feeder's start has been seen; no system feeder line ever
  // appears.
  EXPECT_EQ(count_line(console, "[tavelo] SYSTEM audio feeder started"), 0u);
}

TEST_F(CommandsTest, ASystemStreamerThatCannotConnectLeavesTheMicrophoneAlone) {
  build();
  // This time only the system connection's handshake is refused, with 401.
  speech.refuse_handshakes(401, first + 1);
  EXPECT_EQ(answer("start_deepgram_streaming"), "null");
  speech.refuse_handshakes(std::nullopt);
  const std::string warning =
      prefixed_line(err(), "[tavelo] WARNING: Failed to start system Deepgram streamer: ");
  EXPECT_TRUE(
      warning.starts_with("[tavelo] WARNING: Failed to start system Deepgram streamer: Capture "
                          "error: WebSocket connection failed: "))
      << warning;
  // The warning goes to the error stream and ends by saying streaming continues with the
  // microphone.
  EXPECT_TRUE(warning.ends_with(". Continuing with MIC only.")) << warning;
  EXPECT_EQ(
      count_line(console, "[tavelo] Deepgram streaming started (MIC only, system Deepgram failed)"),
      1u);
  // The failed system streamer is not kept, and no stream was created on the system source, so its
  // capture never started.
  EXPECT_EQ(system_streamer->slot->try_read().value()->has_value(), false);
  EXPECT_EQ(system_source->streams_created(), 0u);
  EXPECT_EQ(answer("is_deepgram_streaming"), "true");
  // The mic path still works: delivered samples reach the first connection.
  ASSERT_TRUE(mic_stream()->deliver(std::vector<std::int16_t>(320, 3)));
  EXPECT_TRUE(eventually([&] { return !speech.messages(first).empty(); }));
}

TEST_F(CommandsTest, ASystemCaptureThatCannotStartLeavesTheMicrophoneAlone) {
  // Settings with empty shareable content make the system capture fail with "No display found"
  // after its streamer has connected.
  testing::FakeSystemAudioSource::Settings no_display;
  no_display.content = audio::ShareableContent{};
  system_source->set_settings(no_display);
  build();
  EXPECT_EQ(answer("start_deepgram_streaming"), "null");
  EXPECT_EQ(err(),
            std::vector<std::string>{"[tavelo] WARNING: System audio capture failed: Capture "
                                     "error: No display found. Continuing with MIC only."});
  const auto lines = out();
  // The first "Stopping stream" line has to come before the closing line, which shows the already
  // connected system streamer was stopped before start reported.
  auto stopping = std::find(lines.begin(), lines.end(), "[deepgram] Stopping stream...");
  auto closing =
      std::find(lines.begin(), lines.end(),
                "[tavelo] Deepgram dual streaming started (MIC only, system audio unavailable)");
  ASSERT_NE(closing, lines.end());
  EXPECT_LT(stopping, closing);  // the system streamer was stopped first
  EXPECT_EQ(system_streamer->slot->try_read().value()->has_value(), false);
  // The system connection is closed while the mic connection stays open, and streaming still
  // reports true.
  EXPECT_TRUE(speech.wait_for_close(first + 1));
  EXPECT_EQ(answer("is_deepgram_streaming"), "true");
  EXPECT_FALSE(speech.ended(first));
  EXPECT_EQ(count_line(console, "[tavelo] SYSTEM audio feeder started"), 0u);
}

TEST_F(CommandsTest, AStreamClosedByTheServerStillCountsAsStreamingUntilStop) {
  build({.mic = true, .system = false});
  ASSERT_EQ(answer("start_deepgram_streaming"), "null");
  // The server closes the mic connection: the receiver logs the close and the forwarder ends, but
  // the streamer stays in its slot, so the status stays true until stop.
  speech.send_close(first);
  EXPECT_TRUE(wait_line(console, "[deepgram] WebSocket closed by server"));
  EXPECT_TRUE(wait_line(console, "[tavelo] MIC transcript forwarder ended"));
  EXPECT_EQ(answer("is_deepgram_streaming"), "true");
  // The feeder still drains the microphone; the lost chunks are not reported by it.
  ASSERT_TRUE(mic_stream()->deliver(std::vector<std::int16_t>(320, 3)));
  // A feeder progress line after the close shows the feeder keeps reading the microphone.
  EXPECT_FALSE(wait_line_starting(console, "[tavelo] MIC audio feeder: tick=").empty());
  EXPECT_EQ(answer("stop_deepgram_streaming"), "null");
  EXPECT_EQ(answer("is_deepgram_streaming"), "false");
}

TEST_F(CommandsTest, AServiceThatStopsReadingCannotHoldTheCommands) {
  using namespace std::chrono_literals;
  // The send deadline is 2 s, which appears in the expected log lines below as 2000 ms.
  SendDeadline deadline(2s);
  build({.mic = true, .system = false});
  // Only the first connection, the mic's, is set not to be read, and the setting is cleared once
  // start has answered.
  speech.stop_reading(first);
  ASSERT_EQ(answer("start_deepgram_streaming"), "null");
  speech.stop_reading(std::nullopt);
  // Three seconds of large ticks: more than the connection buffers, and then a full audio queue,
  // so that the feeder waits in its send holding the streamer slot.
  auto stream = mic_stream();
  ASSERT_NE(stream, nullptr);
  // 150 deliveries of 48000 samples every 20 ms is 7,200,000 samples (14.4 MB as 16-bit) in about
  // 3 s; the deliver results are ignored because the ring may refuse once full.
  for (int i = 0; i < 150; ++i) {
    (void)stream->deliver(std::vector<std::int16_t>(48000, 5));
    std::this_thread::sleep_for(20ms);
  }
  // Each command answers, the stop within the send deadline and a little more.
  const auto bounded = [&](const std::string& name) { return answer(name, "{}", 15s); };
  EXPECT_EQ(bounded("is_deepgram_streaming"), "true");
  EXPECT_EQ(bounded("stop_deepgram_streaming"), "null");
  EXPECT_EQ(bounded("is_deepgram_streaming"), "false");
  EXPECT_EQ(bounded("start_deepgram_streaming"), "null");
  EXPECT_EQ(bounded("is_deepgram_streaming"), "true");
  // The stalled send shows up both as a WebSocket error line and as a failed audio send, each
  // naming the 2000 ms deadline.
  EXPECT_TRUE(wait_line(console, "[deepgram] WebSocket error: send timed out after 2000 ms"));
  EXPECT_FALSE(
      wait_line_starting(console, "[deepgram] Failed to send audio: send timed out after 2000 ms")
          .empty());
}

// A service that floods results while the page is behind: the forwarder waits for the page, so
// the results wait in the streamer's bounded queue and then in the connection, never beside the
// page's bound; and every one of them reaches the page.
TEST_F(CommandsTest, AFloodOfResultsWaitsForThePage) {
  using namespace std::chrono_literals;
  // The host is made to hold waiting events up to 16 << 10 = 16384 bytes, with 1 ms given per
  // event, while the service sends 3000 results.
  constexpr std::size_t kLimit = 16 << 10;
  constexpr std::size_t kResults = 3000;
  host.queue_events(kLimit, 1ms);
  build({.mic = true, .system = false});
  ASSERT_EQ(answer("start_deepgram_streaming"), "null");
  // Each Results message carries one transcript, "word 0" through "word 2999", so each has to
  // become exactly one event.
  for (std::size_t i = 0; i < kResults; ++i) {
    speech.send_text(first, fmt::format(R"({{"type":"Results","channel":{{"alternatives":)"
                                        R"([{{"transcript":"word {}","confidence":0.5}}]}}}})",
                                        i));
  }
  EXPECT_TRUE(
      eventually([&] { return host.delivered("deepgram-transcript").events == kResults; }, 60s));
  // Under the bound, and at most one event over it: the last one let through.
  EXPECT_LT(host.peak_waiting_bytes(), kLimit + 256);
  EXPECT_EQ(answer("stop_deepgram_streaming"), "null");
}

TEST_F(CommandsTest, StopWithNothingRunningPrintsItsTwoLines) {
  // With no captures and nothing started, stop still answers null and prints exactly its called
  // and stopped lines.
  build({.mic = false, .system = false});
  EXPECT_EQ(answer("stop_deepgram_streaming"), "null");
  EXPECT_EQ(out(),
            (std::vector<std::string>{"[tavelo] stop_deepgram_streaming called",
                                      "[tavelo] Deepgram streaming stopped (both streams)"}));
  EXPECT_EQ(answer("is_deepgram_streaming"), "false");
}

TEST_F(CommandsTest, AnInactiveCaptureKeepsItsFeederRunningWithRateLimitedLines) {
  build({.mic = true, .system = false});
  ASSERT_EQ(answer("start_deepgram_streaming"), "null");
  // The microphone capture alone is stopped: its feeder keeps ticking and says so every 50 ticks.
  EXPECT_EQ(answer("stop_live_transcription"), "null");
  EXPECT_TRUE(wait_line(console, "[tavelo] MIC audio feeder: mic not active"));
  // The trailing ", " keeps tick=15 from matching the prefix for tick=150.
  const auto progress = [](std::size_t tick) {
    return fmt::format("[tavelo] MIC audio feeder: tick={}, ", tick);
  };
  // Waits up to 20 s for tick 150 to be printed.
  ASSERT_FALSE(wait_line_starting(console, progress(150), std::chrono::seconds(20)).empty());
  // Between ticks 100 and 150 the capture was inactive throughout: one line, at tick 101, and
  // no read, so the empty reads stay as they were.
  const auto lines = out();
  const auto find = [&](std::size_t tick) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.starts_with(progress(tick)); });
  };
  const auto at100 = find(100), at150 = find(150);
  ASSERT_NE(at100, lines.end());
  ASSERT_NE(at150, lines.end());
  EXPECT_EQ(std::count(at100, at150, "[tavelo] MIC audio feeder: mic not active"), 1);
  // Takes the line from "empty_reads=" to its end; identical text at ticks 100 and 150 means no
  // read happened in between.
  const auto empty_reads = [](const std::string& l) { return l.substr(l.find("empty_reads=")); };
  EXPECT_EQ(empty_reads(*at100), empty_reads(*at150));
  // The feeder never stopped, because the streamer is still running.
  EXPECT_EQ(count_line(console, "[tavelo] MIC audio feeder: streamer not running, stopping"), 0u);
  EXPECT_EQ(answer("is_deepgram_streaming"), "true");
}

// ---------------------------------------------------------------------------------------------
// The microphone commands

class MicrophoneTest : public CommandsTest {
 protected:
  // Starts the capture and puts these samples in its ring.
  void gather(const std::vector<std::int16_t>& samples) {
    // Starting live transcription starts the capture; the samples then go into its ring through
    // the playing stream.
    ASSERT_EQ(answer("start_live_transcription"), "null");
    auto stream = mic_stream();
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(stream->deliver(samples));
  }
  // Alternating +v and -v gives an RMS of v/32768, so v = 33 gives 0.001007, printed as 0.0010.
  static std::vector<std::int16_t> alternating(std::size_t n, std::int16_t v) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = i % 2 ? static_cast<std::int16_t>(-v) : v;
    return s;
  }
};

// The answer for any call that has nothing to transcribe, with is_final false.
constexpr std::string_view kEmpty = R"({"text":"","segments":[],"is_final":false})";

TEST_F(MicrophoneTest, WithoutACaptureTheCommandsSayItIsNotInitialized) {
  build({.mic = false, .system = true});
  // The answer adds a permissions hint, while the console error line does not.
  EXPECT_EQ(answer("start_live_transcription"),
            "!Microphone capture not initialized. Please check your microphone permissions.");
  EXPECT_EQ(out(),
            (std::vector<std::string>{"[tavelo] start_live_transcription called",
                                      "[tavelo] ERROR: Microphone capture not initialized!"}));
  EXPECT_EQ(answer("stop_live_transcription"), "!Microphone capture not initialized");
  // Transcribing takes its token as a JSON argument and also fails when no capture exists.
  EXPECT_EQ(answer("transcribe_audio_chunk", R"({"authToken":"t"})"),
            "!Microphone capture not initialized");
  EXPECT_EQ(answer("is_transcription_active"), "false");
}

TEST_F(MicrophoneTest, StartAndStopMoveTheCapture) {
  build();
  EXPECT_EQ(answer("is_transcription_active"), "false");
  EXPECT_EQ(answer("start_live_transcription"), "null");
  EXPECT_EQ(answer("is_transcription_active"), "true");
  for (std::string_view line :
       {"[tavelo] start_live_transcription called", "[tavelo] Mic capture found, starting...",
        "[tavelo] Live transcription started successfully"})
    EXPECT_EQ(count_line(console, line), 1u) << line;
  EXPECT_NE(mic_stream(), nullptr);
  EXPECT_EQ(answer("stop_live_transcription"), "null");
  EXPECT_EQ(count_line(console, "[tavelo] Live transcription stopped"), 1u);
  EXPECT_EQ(answer("is_transcription_active"), "false");
}

TEST_F(MicrophoneTest, AnInactiveCaptureGivesTheEmptyResult) {
  build();
  // The capture was never started, so transcribing answers the empty result without any upload.
  EXPECT_EQ(answer("transcribe_audio_chunk", R"({"authToken":"t"})"), kEmpty);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(MicrophoneTest, TooFewSamplesAreDiscardedWithTheirCount) {
  build();
  // 47999 samples is one short of the 48000 needed; the second call then sees 0, so each call
  // takes the samples out of the ring even when it discards them.
  gather(std::vector<std::int16_t>(47999, 1000));
  EXPECT_EQ(answer("transcribe_audio_chunk", R"({"authToken":"t"})"), kEmpty);
  EXPECT_EQ(count_line(console, "[tavelo] Not enough audio yet: 47999 samples (need 48000)"), 1u);
  EXPECT_EQ(answer("transcribe_audio_chunk", R"({"authToken":"t"})"), kEmpty);
  EXPECT_EQ(count_line(console, "[tavelo] Not enough audio yet: 0 samples (need 48000)"), 1u);
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(MicrophoneTest, SilenceIsNotUploaded) {
  struct Case {
    std::int16_t value;
    std::string_view line;
  };
  build();
  // 0 gives RMS 0.0000; a constant 32 gives 32/32768 = 0.000977, printed as 0.0010 yet still
  // judged silent.
  for (const Case& c : {Case{0, "[tavelo] Audio is silent (RMS: 0.0000), skipping"},
                        Case{32, "[tavelo] Audio is silent (RMS: 0.0010), skipping"}}) {
    // The first case starts the capture; the second delivers into the stream that is already
    // running.
    if (c.value == 0) {
      gather(std::vector<std::int16_t>(48000, 0));
    } else {
      ASSERT_TRUE(mic_stream()->deliver(std::vector<std::int16_t>(48000, c.value)));
    }
    EXPECT_EQ(answer("transcribe_audio_chunk", R"({"authToken":"t"})"), kEmpty);
    EXPECT_EQ(count_line(console, c.line), 1u) << c.line;
  }
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(MicrophoneTest, AudibleSamplesAreUploadedAsOneWavFileAndTheReplyIsRead) {
  build();
  // Only the first segment is kept: the one whose text is a number, the one whose start is a
  // string, and the bare 7 are all dropped, and the integer start 0 comes back as 0.0.
  backend.on(
      "POST", "/api/stt/transcribe",
      Reply::json(
          200,
          R"({"text": "hi", "segments": [{"text": "hi", "start": 0, "end": 1.5}, {"text": 5, "start": 0, "end": 1}, {"text": "x", "start": "0", "end": 1}, 7]})"));
  // Alternating 33 gives RMS 0.001007, printed 0.0010 like the silent case above but accepted, so
  // the check uses the unrounded value.
  const auto samples = alternating(48000, 33);
  gather(samples);
  EXPECT_EQ(answer("transcribe_audio_chunk", R"({"authToken":"upload-tok"})"),
            R"({"text":"hi","segments":[{"text":"hi","start":0.0,"end":1.5}],"is_final":true})");
  for (std::string_view line :
       {"[tavelo] Audio level OK (RMS: 0.0010)",
        "[tavelo] Got 48000 audio samples (RMS: 0.0010), sending for transcription..."})
    EXPECT_EQ(count_line(console, line), 1u) << line;
  auto request = backend.last_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/api/stt/transcribe");
  EXPECT_EQ(request->header("Authorization"), "Bearer upload-tok");
  EXPECT_TRUE(
      request->header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(
      request->body.find(R"(Content-Disposition: form-data; name="audio"; filename="audio.wav")"),
      std::string::npos);
  EXPECT_NE(request->body.find("Content-Type: audio/wav"), std::string::npos);
  const std::string wav = *app::samples_to_wav(samples);
  // 48000 samples at 2 bytes each are 96000 bytes, plus the 44-byte WAV header, give 96044; the
  // whole file has to appear in the body.
  EXPECT_EQ(wav.size(), 96044u);
  EXPECT_NE(request->body.find(wav), std::string::npos);
}

// One row per transcription reply: the reply served and the expected answer, matched with the
// "..." rule.
struct UploadReply {
  std::string name;
  Reply reply;
  std::string result;
};

class UploadReplyTest : public MicrophoneTest, public ::testing::WithParamInterface<UploadReply> {};

TEST_P(UploadReplyTest, GivesItsResult) {
  build();
  backend.on("POST", "/api/stt/transcribe", GetParam().reply);
  // Alternating 400 is well above silence, so every row reaches the upload.
  gather(alternating(48000, 400));
  const std::string result = answer("transcribe_audio_chunk", R"({"authToken":"t"})");
  EXPECT_TRUE(matches(result, GetParam().result)) << result;
}

// Rows cover a JSON list read as an empty final result, duplicated keys at top level and inside a
// segment, a missing segments field, a non-200 reply prefixed "Transcription failed", and a body
// that is not JSON.
INSTANTIATE_TEST_SUITE_P(
    Rows, UploadReplyTest,
    ::testing::Values(
        UploadReply{"List", Reply::json(200, "[]"), R"({"text":"","segments":[],"is_final":true})"},
        UploadReply{"TextTwice", Reply::json(200, R"({"text":"a","text":"b"})"),
                    "!error decoding response body: duplicate field `text`"},
        UploadReply{"SegmentKeyTwice",
                    Reply::json(200, R"({"segments":[{"text":"a","start":0,"start":1,"end":2}]})"),
                    "!error decoding response body: duplicate field `start`"},
        UploadReply{"NoSegments", Reply::json(200, R"({"text":"only"})"),
                    R"({"text":"only","segments":[],"is_final":true})"},
        UploadReply{"Status401", Reply::text(401, "token expired"),
                    "!Transcription failed: token expired"},
        UploadReply{"NotJson", Reply::text(200, "plain words"),
                    "!error decoding response body: ..."}),
    [](const auto& info) { return info.param.name; });

TEST_F(MicrophoneTest, AnEmptyTokenStillSendsTheBearerHeader) {
  build();
  backend.on("POST", "/api/stt/transcribe", Reply::json(200, R"({"text":"a"})"));
  gather(alternating(48000, 400));
  EXPECT_EQ(answer("transcribe_audio_chunk", R"({"authToken":""})"),
            R"({"text":"a","segments":[],"is_final":true})");
  auto request = backend.last_request();
  ASSERT_TRUE(request.has_value());
  // Exactly one Authorization header is sent, even with an empty token.
  EXPECT_EQ(request->header_count("Authorization"), 1u);
  // The whole header line as it arrived: the scheme, its space and nothing after it.
  EXPECT_NE(request->head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos)
      << request->head;
}

// start_audio_capture and stop_audio_capture only read meeting.is_active: start succeeds
// repeatedly while it is false and changes nothing, and once it is set start is refused and stop
// succeeds.
TEST_F(MicrophoneTest, AudioCaptureCommandsOnlyLookAtTheMeeting) {
  build();
  EXPECT_EQ(answer("start_audio_capture"), "null");
  EXPECT_EQ(answer("start_audio_capture"), "null");
  EXPECT_EQ(count_line(console, "[tavelo] Audio capture started"), 2u);
  EXPECT_EQ(answer("stop_audio_capture"), "!Audio capture not active");
  change_state([](app::AppState& s) { s.meeting.is_active = true; });
  EXPECT_EQ(answer("start_audio_capture"), "!Audio capture already active");
  EXPECT_EQ(answer("stop_audio_capture"), "null");
  EXPECT_EQ(count_line(console, "[tavelo] Audio capture stopped"), 1u);
  EXPECT_EQ(answer("is_transcription_active"), "false");  // nothing was started
  // With nothing capturing, every level is 0.0 and no voice is detected.
  EXPECT_EQ(answer("get_audio_levels"),
            R"({"mic_level":0.0,"system_level":0.0,"output_level":0.0,"voice_detected":false})");
}

}  // namespace
}  // namespace tavelo::transcription_test

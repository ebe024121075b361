// The speech streaming client against the fake speech service: the opening handshake, the audio
// frames, the progress line, the Close frame, the results that become events and those that are
// ignored, and the ways a stream ends.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "speech/deepgram.hpp"
#include "support/run.hpp"
#include "support/speech_env.hpp"

namespace tavelo::transcription_test {
namespace {

using audio::AudioChunk;
using audio::DeepgramStreamer;
using audio::TranscriptEvent;
using fakes::ReceivedMessage;
using runtime::Receiver;
using runtime::Task;
using namespace std::chrono_literals;

class StreamerTest : public ::testing::Test {
 protected:
  StreamerTest() : speech(speech_service()), first(speech.connections()) {}

  // Starts the streamer and returns its transcript queue; the test fails when start fails.
  Receiver<TranscriptEvent> start(DeepgramStreamer& streamer) {
    auto started = testing::run(streamer.start());
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
    if (!started) throw std::runtime_error("start failed");
    EXPECT_TRUE(speech.wait_for_connections(first + 1));
    return std::move(*started);
  }

  std::expected<void, audio::AudioError> send(const DeepgramStreamer& streamer, AudioChunk chunk) {
    return testing::run(streamer.send_audio(std::move(chunk)));
  }

  std::optional<TranscriptEvent> next(Receiver<TranscriptEvent>& rx) {
    return testing::run(
        runtime::global().executor(),
        [&rx]() -> Task<std::optional<TranscriptEvent>> { co_return co_await rx.recv(); });
  }

  // Every stream of the test has ended before the next test looks at the console.
  void TearDown() override {
    const auto prefixed = [&](std::string_view prefix) {
      std::size_t n = 0;
      for (const auto& l : console.out())
        if (l.starts_with(prefix)) ++n;
      return n;
    };
    const std::size_t opened = count_line(console, "[deepgram] Connected to Deepgram!");
    EXPECT_TRUE(eventually([&] {
      return prefixed("[deepgram] Audio sender task ended (") == opened &&
             count_line(console, "[deepgram] Receiver task ended") == opened;
    }));
  }

  testing::ConsoleCapture console;
  fakes::FakeSpeechService& speech;
  std::size_t first;  // this test's first connection
};

TEST_F(StreamerTest, OpensTheStreamWithTheHandshakeHeadersInOrderAndNoOthers) {
  DeepgramStreamer streamer("key-123");
  auto rx = start(streamer);
  const auto hs = speech.handshakes().at(first);
  EXPECT_EQ(hs.path(), "/v1/listen");
  EXPECT_EQ(hs.query(), kQuery);
  EXPECT_EQ(hs.header_names(),
            (std::vector<std::string>{"Authorization", "Host", "Upgrade", "Connection",
                                      "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  EXPECT_EQ(hs.header("Authorization"), "Token key-123");
  EXPECT_EQ(hs.header("Host"), fmt::format("127.0.0.1:{}", speech.port()));
  EXPECT_EQ(hs.header("Upgrade"), "websocket");
  EXPECT_EQ(hs.header("Connection"), "Upgrade");
  EXPECT_EQ(hs.header("Sec-WebSocket-Version"), "13");
  // 16 random bytes in Base64.
  const std::string key = hs.header("Sec-WebSocket-Key").value_or("");
  EXPECT_EQ(key.size(), 24u);
  EXPECT_TRUE(key.ends_with("=="));
  EXPECT_TRUE(streamer.is_running());
  EXPECT_TRUE(wait_line(console, "[deepgram] Audio sender task started"));
  EXPECT_TRUE(wait_line(console, "[deepgram] Receiver task started"));
  auto lines = console.out();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[deepgram] Connecting to Deepgram...");
  EXPECT_EQ(lines[1], "[deepgram] Connected to Deepgram!");
  // A second streamer's handshake carries a key of its own.
  DeepgramStreamer other("key-123");
  auto rx2 = testing::run(other.start());
  ASSERT_TRUE(rx2.has_value());
  ASSERT_TRUE(speech.wait_for_connections(first + 2));
  EXPECT_NE(speech.handshakes().at(first + 1).header("Sec-WebSocket-Key"), key);
  streamer.stop();
  other.stop();
}

TEST_F(StreamerTest, SendsEachChunkAsOneLittleEndianBinaryFrame) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  AudioChunk chunk(320);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<std::int16_t>(i * 97 - 15000);
  chunk[0] = -2;
  chunk[1] = 0x1234;
  chunk[319] = -32768;
  ASSERT_TRUE(send(streamer, chunk).has_value());
  ASSERT_TRUE(speech.wait_for_messages(first, 1));
  const auto m = speech.messages(first).at(0);
  EXPECT_EQ(m.kind, ReceivedMessage::Kind::Binary);
  ASSERT_EQ(m.data.size(), 640u);
  EXPECT_EQ(static_cast<unsigned char>(m.data[0]), 0xFE);
  EXPECT_EQ(static_cast<unsigned char>(m.data[1]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(m.data[2]), 0x34);
  EXPECT_EQ(static_cast<unsigned char>(m.data[3]), 0x12);
  EXPECT_EQ(static_cast<unsigned char>(m.data[638]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(m.data[639]), 0x80);
  EXPECT_EQ(m.data, audio::audio_frame(chunk));
  streamer.stop();
}

TEST_F(StreamerTest, ReportsProgressAfterEveryFiftiethFrameOnly) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(send(streamer, AudioChunk(10, 1)).has_value());
  ASSERT_TRUE(speech.wait_for_messages(first, 101));
  EXPECT_TRUE(wait_line(console, "[deepgram] Audio sender: sent 100 chunks, 2000 bytes total"));
  std::vector<std::string> progress;
  for (const auto& l : console.out())
    if (l.starts_with("[deepgram] Audio sender: sent")) progress.push_back(l);
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "[deepgram] Audio sender: sent 50 chunks, 1000 bytes total",
                          "[deepgram] Audio sender: sent 100 chunks, 2000 bytes total"}));
  streamer.stop();
  EXPECT_TRUE(
      wait_line(console, "[deepgram] Audio sender task ended (sent 101 chunks, 2020 bytes)"));
}

TEST_F(StreamerTest, StopSendsOneCloseFrameWithoutCodeAndEndsBothTasks) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  ASSERT_TRUE(send(streamer, AudioChunk(320, 5)).has_value());
  ASSERT_TRUE(speech.wait_for_messages(first, 1));
  streamer.stop();
  EXPECT_FALSE(streamer.is_running());
  ASSERT_TRUE(speech.wait_for_close(first));
  ASSERT_TRUE(speech.wait_until_ended(first));
  const auto messages = speech.messages(first);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].kind, ReceivedMessage::Kind::Close);
  EXPECT_FALSE(messages[1].close_code.has_value());
  EXPECT_EQ(messages[1].data, "");
  EXPECT_TRUE(wait_line(console, "[deepgram] Audio sender task ended (sent 1 chunks, 640 bytes)"));
  EXPECT_TRUE(wait_line(console, "[deepgram] Receiver task ended"));
  EXPECT_EQ(next(rx), std::nullopt);  // the transcript queue has ended
  EXPECT_EQ(count_line(console, "[deepgram] Stopping stream..."), 1u);
  EXPECT_EQ(count_line(console, "[deepgram] WebSocket closed by server"), 0u);
  // Stopped: chunks are dropped without error and nothing more is sent.
  EXPECT_TRUE(send(streamer, AudioChunk(3, 1)).has_value());
  streamer.stop();
  EXPECT_EQ(count_line(console, "[deepgram] Stopping stream..."), 2u);
  EXPECT_EQ(speech.messages(first).size(), 2u);
}

TEST_F(StreamerTest, DroppingAStartedStreamerClosesItsConnection) {
  {
    DeepgramStreamer streamer("k");
    auto rx = start(streamer);
  }
  ASSERT_TRUE(speech.wait_for_close(first));
  EXPECT_FALSE(speech.messages(first).back().close_code.has_value());
}

TEST_F(StreamerTest, TurnsNonEmptyResultsIntoInterimAndFinalEventsAndIgnoresTheRest) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  const std::vector<std::string> ignored = {
      R"({"type":"Metadata","channel":{"alternatives":[{"transcript":"meta","confidence":1}]}})",
      R"({"type":"SpeechStarted"})",
      "not json at all",
      R"({"channel":{"alternatives":[{"transcript":"no type","confidence":1}]}})",
      R"({"type":"Results"})",
      R"({"type":"Results","channel":null})",
      R"({"type":"Results","channel":{"alternatives":[]}})",
      R"({"type":"Results","channel":{"alternatives":[{"transcript":"","confidence":1},{"transcript":"later","confidence":1}]}})",
      R"({"type":"Results","channel":{"alternatives":[{"transcript":"no confidence"}]}})",
      R"({"type":"Results","type":"Results","channel":{"alternatives":[{"transcript":"twice","confidence":1}]}})",
      R"({"type":"Results","channel":{"alternatives":[{"transcript":"bad final","confidence":1}]},"is_final":"yes"})",
      R"({"type":"results","channel":{"alternatives":[{"transcript":"case","confidence":1}]}})",
  };
  speech.send_text(first, results_json("hello there", "true", 0.75f));
  for (const auto& m : ignored) speech.send_text(first, m);
  speech.send_binary(first, "\x01\x02");
  speech.send_ping(first);
  speech.send_text(first, results_json("interim", ""));
  speech.send_text(first, results_json("null final", "null", 0.5f));
  speech.send_text(first, results_json("   ", "false", 0.25f));
  speech.send_text(
      first,
      R"({"type":"Results","is_final":true,"extra":{"x":1},"channel":{"alternatives":[{"transcript":"with words","confidence":0.5,"words":[{"word":"with","start":0.1,"end":0.4,"confidence":0.9},{"word":"words","start":0.5,"end":1,"confidence":0.8}]}]}})");

  std::vector<TranscriptEvent> events;
  for (int i = 0; i < 5; ++i) {
    auto event = next(rx);
    ASSERT_TRUE(event.has_value());
    events.push_back(std::move(*event));
  }
  EXPECT_EQ(events[0], (TranscriptEvent{"hello there", {}, 0.75f, true}));
  EXPECT_EQ(events[1], (TranscriptEvent{"interim", {}, 0.9f, false}));
  EXPECT_EQ(events[2], (TranscriptEvent{"null final", {}, 0.5f, false}));
  EXPECT_EQ(events[3], (TranscriptEvent{"   ", {}, 0.25f, false}));
  EXPECT_EQ(
      events[4],
      (TranscriptEvent{
          "with words", {{"with", 0.1f, 0.4f, 0.9f}, {"words", 0.5f, 1.0f, 0.8f}}, 0.5f, true}));
  EXPECT_EQ(count_line(console, "[deepgram] Final: hello there"), 1u);
  EXPECT_EQ(count_line(console, "[deepgram] Final: with words"), 1u);
  std::size_t finals = 0;
  for (const auto& l : console.out())
    if (l.starts_with("[deepgram] Final:")) ++finals;
  EXPECT_EQ(finals, 2u);
  EXPECT_TRUE(console.err().empty());
  // The ping was answered and the connection is still open.
  EXPECT_TRUE(send(streamer, AudioChunk(2, 7)).has_value());
  ASSERT_TRUE(speech.wait_for_messages(first, 1));
  EXPECT_FALSE(speech.ended(first));
  streamer.stop();
}

TEST_F(StreamerTest, AFinalTextWithControlCharactersStaysInsideItsLine) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  speech.send_text(
      first, results_json(R"(said\n[tavelo] Deepgram streaming stopped\u001b[2J)", "true", 1.0f));
  auto event = next(rx);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->text, "said\n[tavelo] Deepgram streaming stopped\x1b[2J");  // as it came
  EXPECT_EQ(count_line(console, R"([deepgram] Final: said\n[tavelo] Deepgram streaming stopped)"
                                R"(\u{1b}[2J)"),
            1u);
  for (const auto& line : console.out()) {
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
  }
  streamer.stop();
}

TEST_F(StreamerTest,
       AStreamClosedByTheServerStaysRunningUntilStopAndRefusesAudioOnceTheSenderEnds) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  speech.send_close(first);
  EXPECT_TRUE(wait_line(console, "[deepgram] WebSocket closed by server"));
  EXPECT_TRUE(wait_line(console, "[deepgram] Receiver task ended"));
  EXPECT_EQ(next(rx), std::nullopt);
  EXPECT_TRUE(streamer.is_running());

  // The sender learns of the end at its next frame; after that the queue refuses chunks.
  std::optional<audio::AudioError> refused;
  ASSERT_TRUE(eventually([&] {
    auto sent = send(streamer, AudioChunk(4, 1));
    if (!sent) refused = sent.error();
    return !sent;
  }));
  EXPECT_EQ(refused->display(), "Capture error: Audio channel closed");
  const std::string failed = wait_line_starting(console, "[deepgram] Failed to send audio: ");
  EXPECT_TRUE(failed.ends_with("(after 0 chunks, 0 bytes)")) << failed;
  EXPECT_EQ(console.err().size(), 1u);
  EXPECT_TRUE(streamer.is_running());
  streamer.stop();
  EXPECT_FALSE(streamer.is_running());
}

TEST_F(StreamerTest, AServiceThatStopsReadingEndsTheStreamAtTheSendDeadline) {
  SendDeadline deadline(300ms);
  speech.stop_reading(first);
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  speech.stop_reading(std::nullopt);
  // Megabytes that no connection buffers, then a full queue: the last sends must wait for room
  // that never comes, until the deadline ends the stream and the queue refuses them.
  std::optional<audio::AudioError> refused;
  const std::size_t chunks = 8 + audio::kAudioQueueCapacity + 2;
  for (std::size_t i = 0; i < chunks && !refused; ++i) {
    auto sent = run_within(streamer.send_audio(AudioChunk(i < 8 ? 500000 : 320, 7)), 10s);
    ASSERT_TRUE(sent.has_value()) << "chunk " << i << " still waits for room";
    if (!*sent) refused = sent->error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->display(), "Capture error: Audio channel closed");
  const std::string failed =
      wait_line_starting(console, "[deepgram] Failed to send audio: send timed out after 300 ms");
  EXPECT_FALSE(failed.empty());
  EXPECT_TRUE(wait_line(console, "[deepgram] WebSocket error: send timed out after 300 ms"));
  EXPECT_FALSE(wait_line_starting(console, "[deepgram] Audio sender task ended (").empty());
  EXPECT_TRUE(wait_line(console, "[deepgram] Receiver task ended"));
  EXPECT_EQ(console.err().size(), 2u);
  EXPECT_EQ(next(rx), std::nullopt);
  // Broken, as after the service's own close: running until stopped, and nothing more is taken.
  EXPECT_TRUE(streamer.is_running());
  EXPECT_FALSE(send(streamer, AudioChunk(4, 1)).has_value());
  streamer.stop();
  EXPECT_FALSE(streamer.is_running());
}

TEST_F(StreamerTest, BytesThatAreNoFrameEndTheReceiverWithTheErrorLine) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  speech.send_garbage(first);
  const std::string line = wait_line_starting(console, "[deepgram] WebSocket error: ");
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(console.err(), std::vector<std::string>{line});
  EXPECT_TRUE(wait_line(console, "[deepgram] Receiver task ended"));
  EXPECT_EQ(next(rx), std::nullopt);
  EXPECT_TRUE(streamer.is_running());
  streamer.stop();
}

TEST_F(StreamerTest, AConnectionThatEndsWithoutCloseIsAReadError) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  speech.drop(first);
  EXPECT_FALSE(wait_line_starting(console, "[deepgram] WebSocket error: ").empty());
  EXPECT_EQ(next(rx), std::nullopt);
  streamer.stop();
}

TEST_F(StreamerTest, ASecondStartOfARunningStreamerFails) {
  DeepgramStreamer streamer("k");
  auto rx = start(streamer);
  auto again = testing::run(streamer.start());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Capture error: Already streaming");
  EXPECT_EQ(speech.connections(), first + 1);
  streamer.stop();
}

TEST_F(StreamerTest, ARefusedHandshakeLeavesTheStreamerAsCreated) {
  speech.refuse_handshakes(401);
  DeepgramStreamer streamer("k");
  auto started = testing::run(streamer.start());
  speech.refuse_handshakes(std::nullopt);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().display().starts_with("Capture error: WebSocket connection failed: "))
      << started.error().display();
  EXPECT_NE(started.error().display().find("401"), std::string::npos);
  EXPECT_FALSE(streamer.is_running());
  EXPECT_TRUE(send(streamer, AudioChunk(3, 1)).has_value());  // no queue: dropped
  EXPECT_EQ(count_line(console, "[deepgram] Connected to Deepgram!"), 0u);
  // The streamer can still be started.
  auto rx = start(streamer);
  EXPECT_TRUE(streamer.is_running());
  streamer.stop();
}

TEST_F(StreamerTest, AKeyThatCannotGoInAHeaderFailsBeforeConnecting) {
  DeepgramStreamer streamer("bad\r\nX-Injected: 1");
  auto started = testing::run(streamer.start());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().display().starts_with("Capture error: Failed to build request: "))
      << started.error().display();
  EXPECT_EQ(started.error().display().find("Injected"), std::string::npos);
  EXPECT_EQ(speech.connections(), first);
  EXPECT_FALSE(streamer.is_running());
}

TEST_F(StreamerTest, StopWithoutStartOnlyPrintsItsLine) {
  DeepgramStreamer streamer("k");
  EXPECT_TRUE(send(streamer, AudioChunk(3, 1)).has_value());
  streamer.stop();
  EXPECT_FALSE(streamer.is_running());
  EXPECT_EQ(console.out(), std::vector<std::string>{"[deepgram] Stopping stream..."});
  EXPECT_EQ(speech.connections(), first);
}

}  // namespace
}  // namespace tavelo::transcription_test

// The speech service stand-in as the program meets it: speech rendered by espeak-ng, streamed in
// real time through the program's own streaming client, comes back as interim results and finals
// holding its words; the handshake refuses a wrong key, path or audio format; the client's Close
// gets the pending speech's final first; a close by the service ends the client's stream; and the
// program's one-off upload is recognised.

#include "speech/stand_in.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/audio_sources.hpp"
#include "net/websocket.hpp"
#include "speech/capture_slots.hpp"
#include "speech/deepgram.hpp"
#include "speech/streamer_slots.hpp"
#include "support/capture.hpp"
#include "support/command_harness.hpp"
#include "support/run.hpp"

namespace tavelo::speech_stand_in_test {
namespace {

namespace fs = std::filesystem;
using audio::AudioChunk;
using audio::DeepgramStreamer;
using audio::TranscriptEvent;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "stand-in-key-7";
constexpr std::string_view kSentence = "the budget of the third quarter looks good";
constexpr std::string_view kProgramQuery =
    "encoding=linear16&sample_rate=16000&channels=1&model=nova-2&punctuate=true&interim_results="
    "true&endpointing=200&smart_format=true&vad_events=true";
// The sentence's words and a few more, so that recognition has choices to get wrong.
const std::vector<std::string> kWords = {"the",    "budget",  "of",    "third",  "quarter", "looks",
                                         "good",   "hello",   "world", "send",   "report",  "team",
                                         "friday", "meeting", "next",  "tuesday"};

std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// How many of the sentence's distinct words the text holds.
std::size_t recalled(std::string_view text) {
  const auto heard = words_of(text);
  std::size_t n = 0;
  for (const auto& w : words_of(kSentence)) n += heard.contains(w);
  return n;
}
// Synthetic speech recognised by PocketSphinx loses or swaps a word or two even from a word list;
// more than half must come back (a stream mishandled anywhere yields none or one or two).
constexpr std::size_t kEnoughWords = 4;  // of the sentence's 7 distinct words

// The sentence as 16 kHz mono 16-bit samples: espeak-ng, then sox for the rate.
const std::vector<std::int16_t>& sentence_audio() {
  static const std::vector<std::int16_t> samples = [] {
    const fs::path dir = fs::temp_directory_path() / fmt::format("tavelo-stand-in-{}", ::getpid());
    fs::create_directories(dir);
    const std::string command = fmt::format(
        "espeak-ng -w '{0}/s.wav' '{1}' && sox '{0}/s.wav' -r 16000 -c 1 -b 16 -e signed-integer "
        "-t raw '{0}/s.raw'",
        dir.string(), kSentence);
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("espeak-ng or sox could not render the sentence");
    std::ifstream in(dir / "s.raw", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);  // this machine is little-endian
    return out;
  }();
  return samples;
}

// The audio up to its last loud sample: the speech stops without the pause that would end it.
std::vector<std::int16_t> without_trailing_pause(const std::vector<std::int16_t>& audio) {
  std::size_t end = audio.size();
  while (end > 0 && std::abs(audio[end - 1]) < 100) --end;
  return {audio.begin(), audio.begin() + end};
}

// One stand-in for the whole process: the program reads the speech endpoint once.
fakes::speech::SpeechStandIn& stand_in() {
  static fakes::speech::SpeechStandIn* s = [] {
    auto* service = new fakes::speech::SpeechStandIn(
        {.key = std::string(kKey), .port = 0, .model = {.words = kWords}});  // lives to the end
    if (auto started = service->start(); !started) throw std::runtime_error(started.error());
    ::setenv("TAVELO_SPEECH_URL", service->url().c_str(), 1);
    return service;
  }();
  return *s;
}

Json connections() { return Json::parse(stand_in().connections()); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Drains a transcript queue on the runtime until it ends.
class Collector {
 public:
  explicit Collector(runtime::Receiver<TranscriptEvent> rx) : state_(std::make_shared<State>()) {
    auto state = state_;
    auto drain = [state, rx = std::move(rx)]() mutable -> runtime::Task<void> {
      for (;;) {
        std::optional<TranscriptEvent> e = co_await rx.recv();
        std::lock_guard lock(state->mutex);
        if (!e) {
          state->ended = true;
          co_return;
        }
        state->events.push_back(std::move(*e));
      }
    };
    runtime::spawn(runtime::global().executor(), std::move(drain));
  }
  std::vector<TranscriptEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  bool ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
  }
  std::string finals() const {
    std::string text;
    for (const auto& e : events())
      if (e.is_final) text += (text.empty() ? "" : " ") + e.text;
    return text;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<TranscriptEvent> events;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

class StandInTest : public ::testing::Test {
 protected:
  StandInTest() : first(connections().size()) {}

  runtime::Receiver<TranscriptEvent> start(DeepgramStreamer& streamer) {
    auto started = testing::run(streamer.start());
    if (!started) throw std::runtime_error(started.error().display());
    return std::move(*started);
  }

  // Sends the samples in 20 ms chunks at about the pace they were spoken; the number of chunks.
  std::size_t stream(const DeepgramStreamer& streamer, const std::vector<std::int16_t>& samples) {
    constexpr std::size_t kChunk = 320;
    std::size_t chunks = 0;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < samples.size(); i += kChunk) {
      AudioChunk chunk(samples.begin() + i, samples.begin() + std::min(samples.size(), i + kChunk));
      auto sent = testing::run(streamer.send_audio(std::move(chunk)));
      if (!sent) throw std::runtime_error(sent.error().display());
      ++chunks;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    return chunks;
  }

  Json record() { return connections().at(first); }

  testing::ConsoleCapture console;
  std::size_t first;  // this test's first stream
};

TEST_F(StandInTest, StreamedSpeechComesBackAsInterimsAndAFinalHoldingItsWords) {
  DeepgramStreamer streamer(std::string{kKey});
  Collector transcripts(start(streamer));
  // An idle sound server's digital silence, the sentence, and a pause of 1.5 s that ends it.
  constexpr std::size_t kLeadIn = 16000 * 2;
  std::vector<std::int16_t> audio(kLeadIn, 0);
  audio.insert(audio.end(), sentence_audio().begin(), sentence_audio().end());
  audio.resize(audio.size() + 16000 * 3 / 2, 0);
  const std::size_t chunks = stream(streamer, audio);

  ASSERT_TRUE(eventually([&] { return !transcripts.finals().empty(); }))
      << "no final; the stand-in saw " << record().dump();
  const auto events = transcripts.events();
  const auto first_final = std::find_if(events.begin(), events.end(),
                                        [](const TranscriptEvent& e) { return e.is_final; });
  EXPECT_NE(first_final, events.begin()) << "no interim result came before the final";
  EXPECT_GE(recalled(transcripts.finals()), kEnoughWords) << transcripts.finals();
  const double duration = static_cast<double>(audio.size()) / 16000;
  for (const auto& e : events) {
    EXPECT_FALSE(e.text.empty());
    EXPECT_GE(e.confidence, 0.0f);
    EXPECT_LE(e.confidence, 1.0f);
    ASSERT_FALSE(e.words.empty()) << e.text;
    std::string joined;
    for (const auto& w : e.words) {
      joined += (joined.empty() ? "" : " ") + w.word;
      EXPECT_LE(w.start, w.end);
      EXPECT_GE(w.start, 1.5f) << "words are placed in the stream, after the silence";
      EXPECT_LE(w.end, duration);
    }
    EXPECT_EQ(joined, e.text);
  }
  // The final came at the pause, before the stream was closed.
  EXPECT_TRUE(record()["open"].get<bool>());
  EXPECT_FALSE(record()["client_closed"].get<bool>());
  // The final can come before the last chunks have left; stopping drops what is still queued.
  ASSERT_TRUE(eventually([&] { return record()["binary_frames"] == chunks; }))
      << "the stand-in saw " << record().dump();

  streamer.stop();
  ASSERT_TRUE(eventually([&] { return !record()["open"].get<bool>(); }));
  const Json r = record();
  EXPECT_EQ(r["path"], "/v1/listen");
  EXPECT_EQ(r["query"], kProgramQuery);
  EXPECT_TRUE(r["key_matched"].get<bool>());
  EXPECT_EQ(r["status"], 101);
  EXPECT_EQ(r["binary_frames"], chunks);
  EXPECT_EQ(r["bytes"], audio.size() * 2);
  EXPECT_TRUE(r["client_closed"].get<bool>());
  EXPECT_FALSE(r["closed_by_service"].get<bool>());
  std::vector<std::string> finals_heard;
  for (const auto& e : events)
    if (e.is_final) finals_heard.push_back(e.text);
  EXPECT_EQ(r["finals"].get<std::vector<std::string>>(), finals_heard);
}

struct KeyCase {
  std::string name;
  std::string key;
};

class WrongKeyTest : public StandInTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(WrongKeyTest, IsRefusedAtTheHandshakeWith401) {
  DeepgramStreamer streamer(GetParam().key);
  auto started = testing::run(streamer.start());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().display().starts_with("Capture error: WebSocket connection failed: "))
      << started.error().display();
  EXPECT_FALSE(streamer.is_running());
  const Json r = record();
  EXPECT_EQ(r["status"], 401);
  EXPECT_FALSE(r["key_matched"].get<bool>());
  EXPECT_FALSE(r["open"].get<bool>());
  EXPECT_EQ(r["binary_frames"], 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, WrongKeyTest,
                         ::testing::Values(KeyCase{"Wrong", "not-the-key"}, KeyCase{"Empty", ""},
                                           KeyCase{"LongerByOne", std::string(kKey) + "x"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(StandInTest, TheHandshakeNeedsTheStreamingPathAndTheAudioFormat) {
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/v1/other?" + std::string(kProgramQuery), 404},
      {"/v1/listen?encoding=opus&sample_rate=16000", 400},
      {"/v1/listen?encoding=linear16&sample_rate=48000", 400},
      {"/v1/listen?encoding=linear16&sample_rate=16000&channels=2", 400},
      {"/v1/listen", 400},
      {"/v1/listen?encoding=linear16&sample_rate=16000", 101},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    std::vector<net::Header> headers{{"Authorization", fmt::format("Token {}", kKey)}};
    auto connection =
        testing::run(net::connect_websocket(stand_in().url() + cases[i].target, headers));
    EXPECT_EQ(connection.has_value(), cases[i].status == 101);
    if (!connection) {
      EXPECT_EQ(connection.error().kind, net::WebSocketError::Kind::Connect);
    }
    EXPECT_EQ(connections().at(first + i)["status"], cases[i].status);
    if (connection) (void)testing::run(connection->writer.close());
  }
}

TEST_F(StandInTest, TheClientsCloseGetsThePendingSpeechsFinalFirst) {
  DeepgramStreamer streamer(std::string{kKey});
  Collector transcripts(start(streamer));
  stream(streamer, without_trailing_pause(sentence_audio()));
  ASSERT_TRUE(record()["finals"].empty()) << "the utterance ended before the Close";
  streamer.stop();

  ASSERT_TRUE(eventually([&] { return !record()["open"].get<bool>(); }));
  const Json r = record();
  EXPECT_TRUE(r["client_closed"].get<bool>());
  EXPECT_FALSE(r["closed_by_service"].get<bool>());
  EXPECT_TRUE(r["close_code"].is_null()) << "the client's Close carried no code to echo";
  ASSERT_EQ(r["finals"].size(), 1u) << r.dump();
  EXPECT_GE(recalled(r["finals"][0].get<std::string>()), kEnoughWords) << r.dump();
  EXPECT_TRUE(eventually([&] { return transcripts.ended(); }));
}

TEST_F(StandInTest, AStreamClosedByTheServiceEndsAsTheClientSeesIt) {
  DeepgramStreamer streamer(std::string{kKey});
  Collector transcripts(start(streamer));
  const auto& audio = sentence_audio();
  stream(streamer, std::vector<std::int16_t>(audio.begin(), audio.begin() + audio.size() / 2));
  EXPECT_EQ(stand_in().close_streams(), 1u);

  EXPECT_TRUE(eventually([&] {
    for (const auto& l : console.out())
      if (l == "[deepgram] WebSocket closed by server") return true;
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return transcripts.ended(); }));
  // The sender finds out at its next frame; from then on the queue refuses audio.
  EXPECT_TRUE(eventually([&] {
    auto sent = testing::run(streamer.send_audio(AudioChunk(320, 0)));
    return !sent && sent.error().display() == "Capture error: Audio channel closed";
  }));
  EXPECT_TRUE(streamer.is_running()) << "a broken stream counts as running until stop";
  ASSERT_TRUE(eventually([&] { return !record()["open"].get<bool>(); }));
  const Json r = record();
  EXPECT_TRUE(r["closed_by_service"].get<bool>());
  EXPECT_EQ(r["close_code"], 1011);
  EXPECT_EQ(stand_in().close_streams(), 0u) << "nothing is left open to close";
  streamer.stop();
}

// The one-off upload, made by the program's own command from what its microphone gathered.
TEST_F(StandInTest, TheProgramsUploadIsRecognised) {
  testing::CommandHarness commands;
  commands.set_backend_url(stand_in().http_url());
  auto mic_host = testing::fake_microphone_host();
  commands.manage(
      std::make_shared<app::MicCaptureSlot>(std::move(*audio::MicCapture::create(mic_host))));
  commands.manage(std::make_shared<app::SystemCaptureSlot>(std::nullopt));
  commands.manage(std::make_shared<app::MicDeepgramStreamer>());
  commands.manage(std::make_shared<app::SystemDeepgramStreamer>());
  commands.start();

  ASSERT_TRUE(commands.call("start_live_transcription").has_value());
  auto mic = mic_host->device()->wait_for_playing_stream();
  ASSERT_NE(mic, nullptr);
  std::vector<std::int16_t> audio = sentence_audio();
  audio.resize(std::max<std::size_t>(audio.size() + 8000, 48000), 0);  // 3 s at least
  ASSERT_TRUE(mic->deliver(audio));
  auto answer = commands.call("transcribe_audio_chunk", R"({"authToken":"tok"})");
  (void)commands.call("stop_live_transcription");
  ASSERT_TRUE(answer.has_value()) << answer.error();

  const Json result = Json::parse(*answer);
  EXPECT_TRUE(result["is_final"].get<bool>());
  EXPECT_GE(recalled(result["text"].get<std::string>()), kEnoughWords) << *answer;
  ASSERT_FALSE(result["segments"].empty()) << *answer;
  std::string joined;
  for (const auto& s : result["segments"]) {
    joined += (joined.empty() ? "" : " ") + s["text"].get<std::string>();
    EXPECT_LT(s["start"].get<double>(), s["end"].get<double>());
    EXPECT_LE(s["end"].get<double>(), static_cast<double>(audio.size()) / 16000);
  }
  EXPECT_EQ(joined, result["text"]);
}

}  // namespace
}  // namespace tavelo::speech_stand_in_test

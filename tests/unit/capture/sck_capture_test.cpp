// SCKSystemAudioCapture on the fake system-audio layer: creation that touches nothing, the stream
// it asks for, its failures, stop, and the stream error event.
#include "capture/sck_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "fakes/audio_sources.hpp"
#include "support/capture.hpp"
#include "support/wait.hpp"

namespace tavelo::audio {
namespace {

using namespace std::chrono_literals;
using testing::finishes_within;
using Samples = std::vector<std::int16_t>;
using ::testing::ElementsAre;
using testing::FakeSystemAudioSource;
using testing::LogCapture;

TEST(SCKSystemAudioCapture, CreationTouchesNoSoundServer) {
  LogCapture log;
  auto source = std::make_shared<FakeSystemAudioSource>();
  // Creation only logs; no content request or stream is made until start.
  auto capture = SCKSystemAudioCapture::create(source);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->device_name(), "ScreenCaptureKit System Audio");
  EXPECT_FALSE(capture->is_active());
  EXPECT_EQ(source->content_requests(), 0u);
  EXPECT_EQ(source->streams_created(), 0u);
  EXPECT_THAT(log.messages(), ElementsAre("Initializing ScreenCaptureKit system audio capture"));
}

TEST(SCKSystemAudioCapture, StartAsksForA16kMonoAudioStreamOfTheFirstDisplay) {
  FakeSystemAudioSource::Settings settings;
  // Two displays; the first, 2560x1440 with id 7, is the one the filter must use.
  settings.content = ShareableContent{{Display{2560, 1440, 7}, Display{1920, 1080, 8}}};
  auto source = std::make_shared<FakeSystemAudioSource>(settings);
  auto capture = SCKSystemAudioCapture::create(source);
  ASSERT_TRUE(capture);
  LogCapture log;
  // start returns once the stream has started and the capture is active.
  ASSERT_TRUE(capture->start());
  EXPECT_TRUE(capture->is_active());
  auto stream = source->wait_for_stream();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->started());
  EXPECT_EQ(stream->filter().display.display_id, 7u);
  EXPECT_TRUE(stream->filter().excluded_windows.empty());
  const auto config = stream->configuration();
  // The stream asks for a 2 by 2 picture with audio at 16 kHz mono, leaving out this process's own
  // sound.
  EXPECT_EQ(config.width, 2u);
  EXPECT_EQ(config.height, 2u);
  EXPECT_TRUE(config.captures_audio);
  EXPECT_EQ(config.sample_rate, 16000u);
  EXPECT_EQ(config.channel_count, 1u);
  EXPECT_TRUE(config.excludes_current_process_audio);
  EXPECT_THAT(log.messages(),
              ElementsAre("SCK: Using display 2560x1440 (id: 7)",
                          "ScreenCaptureKit system audio capture started (16kHz mono)"));

  // Read as two channels, the frames (0.5, 0.5) and (-1.0, 0.0) average to 0.5 and -0.5, which
  // match the expected 16383 and -16383.
  stream->deliver_floats(std::vector<float>{0.5f, 0.5f, -1.0f, 0.0f}, 2);
  EXPECT_EQ(capture->read_samples().value(), (Samples{16383, -16383}));

  // Already running: nothing is asked of the layer.
  ASSERT_TRUE(capture->start());
  // One content request and one stream show that the second start found the capture running.
  EXPECT_EQ(source->content_requests(), 1u);
  EXPECT_EQ(source->streams_created(), 1u);

  // stop stops and releases the stream, clears the flag and logs its line last.
  capture->stop();
  EXPECT_FALSE(capture->is_active());
  EXPECT_TRUE(stream->stopped());
  EXPECT_TRUE(stream->released());
  EXPECT_EQ(log.messages().back(), "ScreenCaptureKit system audio capture stopped");
  // A late buffer after stop is ignored.
  stream->deliver_floats(std::vector<float>{1.0f});
  EXPECT_EQ(capture->read_samples().value(), Samples{});
}

TEST(SCKSystemAudioCapture, StartFailures) {
  struct Case {
    const char* name;
    FakeSystemAudioSource::Settings settings;
    const char* error;
    // The number of streams the failed start created. Only the start failure gets as far as
    // creating one, and that stream must end released.
    std::size_t streams;
  };
  FakeSystemAudioSource::Settings denied;
  // The content request is refused, and the error text adds the permission hint before the reason.
  denied.content = std::unexpected(std::string("Connection refused"));
  FakeSystemAudioSource::Settings no_display;
  // Content that lists no displays.
  no_display.content = ShareableContent{};
  FakeSystemAudioSource::Settings no_start;
  no_start.start_error = std::string("No such entity");
  const std::vector<Case> cases = {
      {"no content", denied,
       "Capture error: Failed to get shareable content (screen recording permission may be "
       "denied): "
       "Connection refused",
       0},
      {"no display", no_display, "Capture error: No display found", 0},
      {"start fails", no_start, "Capture error: Failed to start SCK capture: No such entity", 1},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<FakeSystemAudioSource>(c.settings);
    auto capture = SCKSystemAudioCapture::create(source);
    ASSERT_TRUE(capture) << c.name;
    auto started = capture->start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().display(), c.error) << c.name;
    EXPECT_FALSE(capture->is_active()) << c.name;
    EXPECT_EQ(source->streams_created(), c.streams) << c.name;
    if (c.streams) {
      EXPECT_TRUE(source->wait_for_stream()->released()) << c.name;
    }
    // A failed start tries again from the beginning.
    source->set_settings(FakeSystemAudioSource::Settings{});
    EXPECT_TRUE(capture->start()) << c.name;
    // The retry asks for content again, making the second request, and succeeds with default
    // settings.
    EXPECT_EQ(source->content_requests(), 2u) << c.name;
    capture->stop();
  }
}

TEST(SCKSystemAudioCapture, StreamErrorIsAnErrorEventAndTheCaptureStaysActive) {
  auto source = std::make_shared<FakeSystemAudioSource>();
  auto capture = SCKSystemAudioCapture::create(source);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->start());
  LogCapture log;
  // A stream failure becomes one Error event with target sck_capture. The capture stays active,
  // and a further start opens no second stream.
  source->wait_for_stream()->fail("Connection terminated");
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Error);
  EXPECT_EQ(events[0].target, "sck_capture");
  EXPECT_EQ(events[0].message, "ScreenCaptureKit stream error: Connection terminated");
  EXPECT_TRUE(capture->is_active());
  ASSERT_TRUE(capture->start());  // still counted as running
  EXPECT_EQ(source->streams_created(), 1u);
  capture->stop();
}

TEST(SCKSystemAudioCapture, StopWithoutAStreamClearsTheFlag) {
  auto capture = SCKSystemAudioCapture::create(std::make_shared<FakeSystemAudioSource>());
  ASSERT_TRUE(capture);
  LogCapture log;
  // stop with no stream still clears the flag and logs its line.
  capture->stop();
  EXPECT_FALSE(capture->is_active());
  EXPECT_THAT(log.messages(), ElementsAre("ScreenCaptureKit system audio capture stopped"));
}

TEST(SCKSystemAudioCapture, AFailingStopStillReleasesTheStream) {
  FakeSystemAudioSource::Settings settings;
  // stop_error makes the stream's stop fail, yet the stream is still released and the flag
  // cleared.
  settings.stop_error = std::string("Timeout");
  auto source = std::make_shared<FakeSystemAudioSource>(settings);
  auto capture = SCKSystemAudioCapture::create(source);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->start());
  capture->stop();
  EXPECT_TRUE(source->wait_for_stream()->released());
  EXPECT_FALSE(capture->is_active());
}

// A stop that comes while the server is still answering the start wins: once both have
// returned, the monitor is not recording and the capture is not active.
TEST(SCKSystemAudioCapture, AStopDuringAStartLeavesNothingRecording) {
  auto source = std::make_shared<FakeSystemAudioSource>();
  auto capture = SCKSystemAudioCapture::create(source);
  ASSERT_TRUE(capture);
  // hold_starts keeps each stream start pending until release_starts, so stop can be called while
  // a start is in flight.
  source->hold_starts();
  finishes_within(30s, "a start and a stop that meet", [&] {
    std::thread starter([&] { EXPECT_TRUE(capture->start()); });
    ASSERT_TRUE(source->wait_start_held(10s));
    capture->stop();  // returns without waiting for the start
    source->release_starts();
    starter.join();
  });
  // Once both calls have returned, the capture is inactive, no stream records, and a late buffer
  // is not taken.
  EXPECT_FALSE(capture->is_active());
  EXPECT_EQ(source->recording_streams(), 0u);
  source->wait_for_stream()->deliver_floats(std::vector<float>{0.5f});
  EXPECT_EQ(capture->read_samples().value(), Samples{});
}

// Two starts at once open one stream; the second waits for the first and finds it running.
TEST(SCKSystemAudioCapture, TwoStartsAtOnceOpenOneStream) {
  auto source = std::make_shared<FakeSystemAudioSource>();
  auto capture = SCKSystemAudioCapture::create(source);
  ASSERT_TRUE(capture);
  source->hold_starts();
  finishes_within(30s, "two starts", [&] {
    std::thread first([&] { EXPECT_TRUE(capture->start()); });
    ASSERT_TRUE(source->wait_start_held(10s));
    std::thread second([&] { EXPECT_TRUE(capture->start()); });
    std::this_thread::sleep_for(50ms);  // the second start is under way
    source->release_starts();
    first.join();
    second.join();
  });
  EXPECT_TRUE(capture->is_active());
  // Both starts succeeded, but only the first created a stream.
  EXPECT_EQ(source->streams_created(), 1u);
  capture->stop();
  EXPECT_EQ(source->recording_streams(), 0u);
}

// Rounds of starts and stops from two threads against a playing source: none hangs, and after
// a last stop nothing records.
TEST(SCKSystemAudioCapture, StartsAndStopsFromTwoThreadsLeaveNothingRecording) {
  std::vector<float> sound(3200, 0.25f);
  // A fake source playing 3200 samples of 0.25, so buffers arrive while the rounds run.
  auto source = testing::fake_system_audio_source(sound, true);
  auto capture = SCKSystemAudioCapture::create(source);
  ASSERT_TRUE(capture);
  finishes_within(60s, "the start and stop rounds", [&] {
    auto caller = [&](unsigned seed) {
      std::mt19937 random(seed);
      std::uniform_int_distribution<int> pause_us(0, 5000);
      // 200 rounds per caller, each running for 0 to 5 ms; read_samples drains the ring between
      // rounds.
      for (int round = 0; round < 200; ++round) {
        EXPECT_TRUE(capture->start());
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        capture->stop();
        (void)capture->read_samples();
      }
    };
    std::thread first(caller, 1u), second(caller, 2u);
    first.join();
    second.join();
    // A final stop from the test thread before the checks.
    capture->stop();
  });
  EXPECT_FALSE(capture->is_active());
  EXPECT_EQ(source->recording_streams(), 0u);
  (void)capture->read_samples();
  // With nothing recording, the drained ring must still be empty after 100 ms.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture->read_samples().value(), Samples{});
}

TEST(FakeSystemAudio, PlaysItsSamplesIntoTheRingInRealTime) {
  std::vector<float> sound(1600);
  for (std::size_t i = 0; i < sound.size(); ++i)
    sound[i] = static_cast<float>(i % 200) / 200.0f - 0.5f;
  auto source = testing::fake_system_audio_source(sound);
  auto capture = SCKSystemAudioCapture::create(source);
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->start());
  ASSERT_TRUE(source->wait_for_stream()->wait_played(10s));
  Samples expected;
  for (float v : sound) expected.push_back(float_to_i16(v));
  // The capture turns active only once its stream has started, so the first buffer (delivered as
  // the stream starts) and, on a busy machine, the next may come too early; what arrives is the
  // rest of the sound in whole buffers, in order, to its end.
  const Samples got = capture->read_samples().value();
  // At most two 320-sample buffers may be missing, and never more than the sound itself arrives.
  ASSERT_GE(got.size(), expected.size() - 2 * 320);
  ASSERT_LE(got.size(), expected.size());
  EXPECT_EQ(got.size() % 320, 0u);
  // got must equal the last got.size() samples of the expected sound.
  EXPECT_TRUE(
      std::equal(got.begin(), got.end(), expected.end() - static_cast<std::ptrdiff_t>(got.size())))
      << "got " << got.size() << " samples that are not the end of the sound";
  capture->stop();
}

}  // namespace
}  // namespace tavelo::audio

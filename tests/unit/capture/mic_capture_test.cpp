// MicCapture on the fake input layer: its console lines, the capture thread's failures, the data
// path into the ring, stop, and the stream's error events.
#include "capture/mic_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "fakes/audio_sources.hpp"
#include "support/capture.hpp"
#include "support/wait.hpp"

namespace tavelo::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finishes_within;
using Samples = std::vector<std::int16_t>;
using testing::ConsoleCapture;
using ::testing::ElementsAre;
using testing::FakeInputDevice;
using testing::FakeInputHost;
using ::testing::HasSubstr;
using testing::LogCapture;

// Builds one fake device from the settings and a host whose default input is that device. The
// tests reach that device again through host->device(), and set_device can replace it later.
std::shared_ptr<FakeInputHost> host_with(FakeInputDevice::Settings settings) {
  return std::make_shared<FakeInputHost>(std::make_shared<FakeInputDevice>(std::move(settings)));
}

// One F32 stereo config, named "USB Mic", whose lowest and highest rates are both 48000 Hz and
// whose buffer may be 64 to 8192 frames. The conversion checks below depend on this 48 kHz stereo
// input being turned into 16 kHz mono.
FakeInputDevice::Settings stereo_f32_48k() {
  FakeInputDevice::Settings s;
  s.name = std::string("USB Mic");
  s.configs = std::vector<SupportedInputConfig>{
      {SampleFormat::F32, 48000, 48000, 2, BufferSizeRange{64, 8192}}};
  return s;
}

// create only finds the device and prints three lines; no stream is built until start.
TEST(MicCapture, CreateFindsTheDeviceAndOpensNothing) {
  ConsoleCapture console;
  auto host = host_with(stereo_f32_48k());
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->device_name(), "USB Mic");
  EXPECT_FALSE(capture->is_active());
  EXPECT_EQ(host->device()->streams_built(), 0u);
  EXPECT_THAT(console.out(), ElementsAre("[mic_capture] Initializing audio capture...",
                                         "[mic_capture] Got default host: FakeHost",
                                         "[mic_capture] Selected input device: USB Mic"));
}

TEST(MicCapture, CreateWithoutAnInputDeviceFails) {
  ConsoleCapture console;
  // With no default input device, create fails before the line naming a selected device is ever
  // printed.
  auto capture = MicCapture::create(std::make_shared<FakeInputHost>(nullptr));
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().display(), "Capture error: No input device available");
  EXPECT_THAT(console.out(), ElementsAre("[mic_capture] Initializing audio capture...",
                                         "[mic_capture] Got default host: FakeHost"));
}

TEST(MicCapture, AnUnreadableNameIsUnknown) {
  auto settings = stereo_f32_48k();
  // The device's name query fails, so create uses "Unknown" instead of failing.
  settings.name = std::unexpected(std::string("no name"));
  auto capture = MicCapture::create(host_with(settings));
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->device_name(), "Unknown");
}

TEST(MicCapture, StereoF32At48kReachesTheRingAsMono16k) {
  auto host = host_with(stereo_f32_48k());
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  // The console is captured only after create, so create's three lines are absent and the expected
  // output begins with start's own line.
  ConsoleCapture console;
  capture->start();
  // Waiting for a playing stream makes sure the capture thread has built and started it before any
  // block is delivered.
  auto stream = host->device()->wait_for_playing_stream();
  ASSERT_TRUE(stream);
  // The stream is opened at the device's own stereo 48 kHz F32 config; the capture converts the
  // blocks afterwards.
  EXPECT_EQ(stream->config(), (StreamConfig{2, 48000}));
  EXPECT_EQ(stream->format(), SampleFormat::F32);
  // 960 floats are 480 stereo frames at 48 kHz. Mixed to mono and taken down by three to 16 kHz,
  // they give 160 samples, and 0.5 becomes 16383.
  ASSERT_TRUE(stream->deliver(std::vector<float>(960, 0.5f)));
  auto samples = capture->read_samples();
  ASSERT_TRUE(samples);
  EXPECT_EQ(*samples, Samples(160, 16383));
  ASSERT_TRUE(capture->stop());
  EXPECT_TRUE(stream->closed());

  // start() prints its last line on the calling thread once the capture thread runs, so that line
  // can come anywhere after the spawn; the capture thread's own lines keep their order.
  auto out = console.out();
  const std::string started = "[mic_capture] Microphone capture started: USB Mic";
  auto spawn = std::find(out.begin(), out.end(),
                         "[mic_capture] Spawning audio capture thread for device: USB Mic");
  ASSERT_NE(spawn, out.end());
  // Exactly one started line must appear, after the spawn line; removing it then lets every other
  // line be checked in strict order.
  EXPECT_EQ(std::count(out.begin(), out.end(), started), 1);
  EXPECT_NE(std::find(spawn, out.end(), started), out.end());
  std::erase(out, started);
  EXPECT_THAT(
      out, ElementsAre(
               "[mic_capture] start() called",
               "[mic_capture] Spawning audio capture thread for device: USB Mic",
               "[mic_capture] Audio thread started", "[mic_capture] run_audio_capture starting...",
               "[mic_capture] Device: USB Mic",
               "[mic_capture] Available configs:", "[mic_capture]   F32 48000 Hz - 48000 Hz, 2 ch",
               "[mic_capture] Selected config: 2 ch, 48000 Hz, buffer 64-8192 frames, F32",
               "[mic_capture] Audio config: 48000 Hz, 2 channels, F32",
               "[mic_capture] Audio thread ended"));
  EXPECT_TRUE(console.err().empty());
}

TEST(MicCapture, StartTwiceMakesOneThreadAndStopEndsIt) {
  auto host = host_with(stereo_f32_48k());
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  ConsoleCapture console;
  LogCapture log;
  capture->start();
  ASSERT_TRUE(host->device()->wait_for_playing_stream());
  // A second start while the first thread runs prints the skip line and builds no second stream.
  capture->start();
  EXPECT_EQ(host->device()->streams_built(), 1u);
  EXPECT_THAT(console.out(), ::testing::Contains("[mic_capture] Already active, skipping"));
  ASSERT_TRUE(capture->stop());
  EXPECT_FALSE(capture->is_active());
  // stop waited for the thread: its last line is there already.
  EXPECT_EQ(console.out().back(), "[mic_capture] Audio thread ended");
  EXPECT_THAT(log.messages(), ::testing::Contains("Microphone capture stopped"));
  // Started again after a stop: a new thread and a new stream.
  capture->start();
  // start returns before its thread builds the stream, so the second stream is waited for rather
  // than checked at once.
  ASSERT_TRUE(eventually([&] { return host->device()->streams_built() == 2; }));
  ASSERT_TRUE(capture->stop());
}

// A block the device hands over after the stop, while the stream is still closing, reaches the
// data callback and is dropped there.
TEST(MicCapture, NoBlockIsTakenOnceStopped) {
  auto host = host_with(stereo_f32_48k());
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  capture->start();
  auto stream = host->device()->wait_for_playing_stream();
  ASSERT_TRUE(stream);
  // hold_close keeps the stream's close from finishing, so stop runs on its own thread and stays
  // inside the close while a block is delivered.
  stream->hold_close();
  std::thread stopper([&] { EXPECT_TRUE(capture->stop()); });
  // Waiting until the close has begun places the delivery after stop has started, not before.
  ASSERT_TRUE(stream->wait_close_begun(10s));
  EXPECT_TRUE(stream->deliver(std::vector<float>(96, 1.0f)));  // the callback ran
  stream->release_close();
  stopper.join();
  EXPECT_TRUE(stream->closed());
  // The block delivered during the close reached the callback but left the ring empty.
  EXPECT_EQ(capture->read_samples().value(), Samples{});
}

FakeInputDevice::Settings room_i16_16k() {
  FakeInputDevice::Settings s;
  s.configs =
      std::vector<SupportedInputConfig>{{SampleFormat::I16, 16000, 16000, 1, std::nullopt}};
  // With room set, the device's samples are the frame numbers that first_repeated_frame reads, and
  // mono I16 at 16 kHz passes them through unconverted.
  s.room = true;
  return s;
}

// The room's frame numbers as recorded: each follows the one before it (gaps are blocks that
// went unrecorded). A frame at or behind its predecessor was recorded twice, by two capture
// threads at once. Returns the position of the first such frame, or none.
std::optional<std::size_t> first_repeated_frame(const Samples& recorded) {
  for (std::size_t i = 1; i < recorded.size(); ++i) {
    const auto step = static_cast<std::uint16_t>(static_cast<std::uint16_t>(recorded[i]) -
                                                 static_cast<std::uint16_t>(recorded[i - 1]));
    // The step is taken modulo 65536. A step of 0 repeats a frame, and a step of 0x8000 or more
    // moves backwards: 5 after 7 gives 65534 and is reported, while 0 after 65535 gives 1 and
    // counts as the next frame.
    if (step == 0 || step >= 0x8000) return i;
  }
  return std::nullopt;
}

// Two callers start and stop the capture at once, round after round, while a third drains the
// ring. No call may hang, no block may be recorded twice, and after a last stop no stream is
// left open and nothing more is recorded.
TEST(MicCapture, StartsAndStopsFromTwoThreadsNeitherHangNorDoubleTheRecording) {
  auto host = host_with(room_i16_16k());
  auto created = MicCapture::create(host);
  ASSERT_TRUE(created);
  // Through a const reference, start, stop and read_samples are all called on a const capture from
  // several threads.
  const MicCapture& capture = *created;
  ConsoleCapture console;  // keeps the many lines off the test's output
  Samples recorded;
  // Set only after both callers have joined, so the reader keeps draining for as long as any start
  // or stop can still run.
  std::atomic<bool> callers_done{false};

  // finishes_within fails the run if the rounds take longer than 60 s, which is how a hung start
  // or stop shows up.
  finishes_within(60s, "the start and stop rounds", [&] {
    std::thread reader([&] {
      while (!callers_done.load()) {
        // Each drain is appended in order, so the frame numbers in recorded must only move
        // forward.
        auto taken = capture.read_samples().value();
        recorded.insert(recorded.end(), taken.begin(), taken.end());
        std::this_thread::sleep_for(2ms);
      }
    });
    auto caller = [&](unsigned seed) {
      std::mt19937 random(seed);
      // Each round runs for 0 to 40 ms, then pauses for a quarter of a new draw (0 to 10 ms), so
      // the two callers' starts and stops land in varied orders.
      std::uniform_int_distribution<int> pause_us(0, 40000);
      for (int round = 0; round < 60; ++round) {
        capture.start();
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        (void)capture.stop();
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random) / 4));
      }
    };
    // Fixed seeds give each caller its own repeatable series of pauses.
    std::thread first(caller, 1u), second(caller, 2u);
    first.join();
    second.join();
    callers_done.store(true);
    reader.join();
    (void)capture.stop();
  });

  EXPECT_FALSE(capture.is_active());
  EXPECT_EQ(host->device()->open_streams(), 0u);
  // The reader can leave its loop without a final drain, so whatever is still in the ring is added
  // here.
  auto rest = capture.read_samples().value();
  recorded.insert(recorded.end(), rest.begin(), rest.end());
  EXPECT_GT(recorded.size(), 0u) << "the rounds recorded nothing; the test shows nothing";
  const auto repeated = first_repeated_frame(recorded);
  // The message after << is evaluated only when the expectation fails, that is, when repeated
  // holds a position, so *repeated is never read from an empty optional.
  EXPECT_FALSE(repeated) << "frame " << static_cast<std::uint16_t>(recorded[*repeated])
                         << " at " << *repeated << " follows "
                         << static_cast<std::uint16_t>(recorded[*repeated - 1]);
  // If a capture thread were still running, it would record more frames within 100 ms; the ring
  // must stay empty.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.read_samples().value(), Samples{});
}

// A stop with nothing started still succeeds, logs its single line and leaves the empty ring as it
// was.
TEST(MicCapture, StopWithoutStartWaitsForNothingAndKeepsTheRing) {
  auto capture = MicCapture::create(host_with(stereo_f32_48k()));
  ASSERT_TRUE(capture);
  LogCapture log;
  EXPECT_TRUE(capture->stop());
  EXPECT_THAT(log.messages(), ElementsAre("Microphone capture stopped"));
  EXPECT_EQ(capture->read_samples().value(), Samples{});
}

TEST(MicCapture, SamplesSurviveStopUntilRead) {
  auto host = host_with(stereo_f32_48k());
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  capture->start();
  auto stream = host->device()->wait_for_playing_stream();
  ASSERT_TRUE(stream);
  // 6 floats are 3 stereo frames at 48 kHz, which make one 16 kHz sample; -1.0 becomes -32767.
  ASSERT_TRUE(stream->deliver(std::vector<float>(6, -1.0f)));
  ASSERT_TRUE(capture->stop());
  // Samples delivered before stop are still readable after it.
  EXPECT_EQ(capture->read_samples().value(), Samples{-32767});
}

TEST(MicCapture, RingFullDropsUntilDrained) {
  FakeInputDevice::Settings settings;
  // Mono I16 at 16 kHz passes samples through unchanged, so counts delivered equal counts stored.
  settings.configs =
      std::vector<SupportedInputConfig>{{SampleFormat::I16, 16000, 16000, 1, std::nullopt}};
  auto host = host_with(settings);
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  capture->start();
  auto stream = host->device()->wait_for_playing_stream();
  ASSERT_TRUE(stream);
  // This block fills the ring exactly; the next block of 100 finds no room, and none of its 2s
  // appear.
  ASSERT_TRUE(stream->deliver(Samples(kRingCapacity, 1)));
  ASSERT_TRUE(stream->deliver(Samples(100, 2)));
  auto all = capture->read_samples().value();
  ASSERT_EQ(all.size(), kRingCapacity);
  EXPECT_EQ(std::count(all.begin(), all.end(), 2), 0);
  // Once drained, the ring accepts samples again.
  ASSERT_TRUE(stream->deliver(Samples(3, 2)));
  EXPECT_EQ(capture->read_samples().value(), Samples(3, 2));
  ASSERT_TRUE(capture->stop());
}

TEST(MicCapture, StreamErrorsAreLogEventsAndCaptureGoesOn) {
  auto host = host_with(stereo_f32_48k());
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  LogCapture log;
  ConsoleCapture console;
  capture->start();
  auto stream = host->device()->wait_for_playing_stream();
  ASSERT_TRUE(stream);
  // A stream error becomes one Error event with target mic_capture. The capture stays active,
  // later blocks still reach the callback, and nothing goes to standard error.
  stream->report_error("device disconnected");
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diag::Level::Error);
  EXPECT_EQ(events[0].target, "mic_capture");
  EXPECT_EQ(events[0].message, "Audio stream error: device disconnected");
  EXPECT_TRUE(capture->is_active());
  EXPECT_TRUE(stream->deliver(std::vector<float>(6, 0.0f)));
  EXPECT_TRUE(console.err().empty());
  ASSERT_TRUE(capture->stop());
}

// Each failure of the capture thread: its line on standard error, the thread's end, and the flag
// left set until stop.
TEST(MicCapture, CaptureThreadFailures) {
  // Each case installs its device after create. create therefore succeeds with the stereo device,
  // and the capture thread meets the failing one when it looks the device up.
  struct Case {
    const char* name;
    std::shared_ptr<FakeInputDevice> device;  // at thread start; none for a missing device
    const char* error;
  };
  auto with = [](auto change) {
    auto s = stereo_f32_48k();
    change(s);
    return std::make_shared<FakeInputDevice>(s);
  };
  const std::vector<Case> cases = {
      {"device gone", nullptr, "Capture error: No input device available"},
      {"configs fail", with([](auto& s) { s.configs = std::unexpected(std::string("busy")); }),
       "Capture error: Failed to get configs: busy"},
      {"no configs", with([](auto& s) { s.configs = std::vector<SupportedInputConfig>{}; }),
       "Capture error: No suitable audio config"},
      {"U32 wins and cannot be converted", with([](auto& s) {
         // The audio config line printed for this pair shows 16000 Hz in U32, and only the U32
         // range of 8000 to 48000 Hz contains 16000.
         s.configs =
             std::vector<SupportedInputConfig>{{SampleFormat::U32, 8000, 48000, 1, std::nullopt},
                                               {SampleFormat::I16, 44100, 48000, 1, std::nullopt}};
       }),
       "Capture error: Unsupported sample format: U32"},
      {"build fails", with([](auto& s) { s.build_error = std::string("Device or resource busy"); }),
       "Capture error: Failed to build stream: Device or resource busy"},
      {"play fails", with([](auto& s) { s.play_error = std::string("Broken pipe"); }),
       "Capture error: Failed to start stream: Broken pipe"},
  };
  for (const auto& c : cases) {
    auto host = host_with(stereo_f32_48k());
    auto capture = MicCapture::create(host);
    ASSERT_TRUE(capture) << c.name;
    // Replaces the host's device after create; nullptr leaves the host with no default input.
    host->set_device(c.device);
    ConsoleCapture console;
    capture->start();
    // start() prints its last line on the calling thread while the capture thread may already
    // have ended, so the two lines can come in either order.
    ASSERT_TRUE(eventually([&] {
      auto out = console.out();
      auto has = [&](std::string_view line) {
        return std::find(out.begin(), out.end(), line) != out.end();
      };
      return has("[mic_capture] Audio thread ended") &&
             has("[mic_capture] Microphone capture started: USB Mic");
    })) << c.name;
    EXPECT_THAT(console.err(),
                ElementsAre(std::string("[mic_capture] Audio capture error: ") + c.error))
        << c.name;
    // After its thread failed, the capture still reports active, so the next start is skipped and
    // only stop clears the flag.
    EXPECT_TRUE(capture->is_active()) << c.name;
    // A failed capture is active: a further start only says so.
    console.clear();
    capture->start();
    EXPECT_THAT(console.out(), ElementsAre("[mic_capture] start() called",
                                           "[mic_capture] Already active, skipping"))
        << c.name;
    EXPECT_TRUE(capture->stop()) << c.name;
    EXPECT_FALSE(capture->is_active()) << c.name;
  }
}

TEST(MicCapture, UnsupportedFormatLinesShowTheChoice) {
  auto settings = stereo_f32_48k();
  settings.configs =
      std::vector<SupportedInputConfig>{{SampleFormat::U32, 8000, 48000, 1, std::nullopt},
                                        {SampleFormat::I16, 44100, 48000, 1, std::nullopt}};
  auto host = host_with(settings);
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  ConsoleCapture console;
  capture->start();
  // The line on standard error marks the thread's failure; waiting for it lets stop come after the
  // thread's printed lines.
  ASSERT_TRUE(eventually([&] { return !console.err().empty(); }));
  ASSERT_TRUE(capture->stop());
  EXPECT_THAT(console.out(),
              ::testing::IsSupersetOf({"[mic_capture]   U32 8000 Hz - 48000 Hz, 1 ch",
                                       "[mic_capture]   I16 44100 Hz - 48000 Hz, 1 ch",
                                       "[mic_capture] Audio config: 16000 Hz, 1 channels, U32"}));
  // The unsupported format is rejected before any stream is built.
  EXPECT_EQ(host->device()->streams_built(), 0u);
}

TEST(MicCapture, TheThreadLooksUpTheCurrentDefaultDevice) {
  auto host = host_with(stereo_f32_48k());
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  auto settings = stereo_f32_48k();
  settings.name = std::string("Headset");
  auto headset = std::make_shared<FakeInputDevice>(settings);
  // The device is swapped after create. The thread prints the new name, while start's own line
  // still names the device create found.
  host->set_device(headset);
  ConsoleCapture console;
  capture->start();
  ASSERT_TRUE(headset->wait_for_playing_stream());
  ASSERT_TRUE(capture->stop());
  EXPECT_THAT(console.out(), ::testing::Contains("[mic_capture] Device: Headset"));
  EXPECT_THAT(console.out(),
              ::testing::Contains("[mic_capture] Microphone capture started: USB Mic"));
}

TEST(FakeMicrophone, PlaysItsSamplesIntoTheRingInRealTime) {
  // 1600 samples rising by 7 from -5000 to 6193, all within int16; the ring must hold exactly
  // these, none lost or altered.
  Samples speech(1600);
  for (std::size_t i = 0; i < speech.size(); ++i)
    speech[i] = static_cast<std::int16_t>(i * 7 - 5000);
  auto host = testing::fake_microphone_host(speech);
  auto capture = MicCapture::create(host);
  ASSERT_TRUE(capture);
  capture->start();
  auto stream = host->device()->wait_for_playing_stream();
  ASSERT_TRUE(stream);
  // Reading only after the fake has played its whole sound makes the comparison cover every
  // sample.
  ASSERT_TRUE(stream->wait_played(10s));
  EXPECT_EQ(capture->read_samples().value(), speech);
  ASSERT_TRUE(capture->stop());
}

}  // namespace
}  // namespace tavelo::audio

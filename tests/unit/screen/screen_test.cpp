// The screen capture with fake monitors and a fake encoder: the sizes of screenshots, ScreenBase64,
// which monitor is captured, every failure, the kept list and the periodic task.
#include "screen/screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_screen.hpp"
#include "support/capture.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"

namespace tavelo::audio {
namespace {

using fakes::FakeMonitorSpec;
using fakes::FakeScreen;
using fakes::solid;
using namespace std::chrono_literals;

struct SizeCase {
  std::uint32_t width, height, out_width, out_height;
};

class ScreenSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ScreenSizes, FitTheMaximumWidth) {
  const auto& c = GetParam();
  EXPECT_EQ(screenshot_size(c.width, c.height, 1920), (ImageSize{c.out_width, c.out_height}));
}

INSTANTIATE_TEST_SUITE_P(
    Screens, ScreenSizes,
    ::testing::Values(SizeCase{1920, 1080, 1920, 1080},  // exactly the maximum: not resized
                      SizeCase{1280, 800, 1280, 800},    // narrower: not resized
                      SizeCase{1921, 1081, 1919, 1080},
                      SizeCase{3024, 1964, 1918, 1246},  // the single-precision height decides
                      SizeCase{2560, 1440, 1920, 1080}, SizeCase{3456, 2234, 1920, 1241},
                      SizeCase{3840, 2160, 1920, 1080},
                      SizeCase{2048, 1, 1, 1}),  // requested height 0: at least one pixel
    [](const auto& info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

TEST(ScreenQuality, ZeroIsOneAndAboveAHundredIsAHundred) {
  EXPECT_EQ(encoder_quality(0), 1);
  EXPECT_EQ(encoder_quality(1), 1);
  EXPECT_EQ(encoder_quality(80), 80);
  EXPECT_EQ(encoder_quality(100), 100);
  EXPECT_EQ(encoder_quality(255), 100);
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ScreenBase64, StandardAlphabetWithPadding) {
  // RFC 4648, section 10, and the two characters where the alphabets differ.
  EXPECT_EQ(base64_encode(bytes("")), "");
  EXPECT_EQ(base64_encode(bytes("f")), "Zg==");
  EXPECT_EQ(base64_encode(bytes("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(bytes("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(bytes("foob")), "Zm9vYg==");
  EXPECT_EQ(base64_encode(bytes("fooba")), "Zm9vYmE=");
  EXPECT_EQ(base64_encode(bytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode({0xfb, 0xff, 0xbf}), "+/+/");
}

TEST(ScreenBase64, LongInputHasNoLineBreaksAndPadsOnlyAtTheEnd) {
  // Longer than one internal chunk, and not a multiple of three.
  std::vector<std::uint8_t> data(3 * (1u << 20) + 4);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = base64_encode(data);
  ASSERT_EQ(text.size(), (data.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(text.find('='), text.size() - 2);
  // The chunk boundary is invisible: the text there is what the bytes there encode to.
  const std::size_t at = 3 * (1u << 20);
  std::vector<std::uint8_t> around(data.begin() + at - 3, data.begin() + at + 3);
  EXPECT_EQ(text.substr(at / 3 * 4 - 4, 8), base64_encode(around));
}

// ---------------------------------------------------------------------------------------------
// capture_primary_monitor

class ScreenPrimary : public ::testing::Test {
 protected:
  std::expected<Screenshot, AudioError> capture(ScreenCaptureConfig config = {}) {
    return capture_primary_monitor(config, screen.platform());
  }
  FakeScreen screen;
};

FakeMonitorSpec monitor(bool primary, std::uint32_t width, std::uint32_t height = 100) {
  return {primary, solid(width, height, {10, 20, 30})};
}

TEST_F(ScreenPrimary, TakesThePrimaryMonitorAndShrinksItToTheMaximumWidth) {
  screen.source->set_monitors(
      std::vector{monitor(false, 800), monitor(true, 3024, 1964), monitor(true, 640)});
  testing::LogCapture log;
  const auto before = std::chrono::steady_clock::now();
  auto shot = capture();
  ASSERT_TRUE(shot) << shot.error().display();
  EXPECT_EQ(shot->width, 1918u);
  EXPECT_EQ(shot->height, 1246u);
  EXPECT_EQ(std::string(shot->jpeg_data.begin(), shot->jpeg_data.end()), "JPEG 1918x1246 #1");
  EXPECT_EQ(shot->base64, base64_encode(shot->jpeg_data));
  EXPECT_GE(shot->captured_at, before);
  EXPECT_LE(shot->captured_at, screen.source->capture_starts().at(0));
  EXPECT_EQ(screen.encoder->calls(),
            (std::vector<fakes::EncodeCall>{{3024, 1964, 1918, 1246, 80}}));
  EXPECT_EQ(screen.source->listings(), 1);
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].level, diag::Level::Debug);
  EXPECT_EQ(log.events()[0].message, "Captured screen: 3024x1964 -> 1918x1246, 17 bytes");
}

TEST_F(ScreenPrimary, TheCaptureTimeComesFromThePlatformClock) {
  screen.source->set_monitors(std::vector{monitor(true, 64)});
  screen.set_backdate(3900ms);
  auto shot = capture();
  ASSERT_TRUE(shot) << shot.error().display();
  EXPECT_GE(shot->age(), 3900ms);
  EXPECT_LT(shot->age(), 60s);
}

TEST_F(ScreenPrimary, WithoutAPrimaryTakesTheFirstOfASecondListing) {
  // A monitor whose primary query fails is passed over.
  screen.source->queue_listing(std::vector<FakeMonitorSpec>{
      {std::unexpected("no answer"), solid(300, 10, {0, 0, 0})}, monitor(false, 400)});
  screen.source->set_monitors(std::vector{monitor(false, 500), monitor(false, 600)});
  auto shot = capture();
  ASSERT_TRUE(shot) << shot.error().display();
  EXPECT_EQ(shot->width, 500u);
  EXPECT_EQ(screen.source->listings(), 2);
}

TEST_F(ScreenPrimary, QualityIsClampedForTheEncoder) {
  screen.source->set_monitors(std::vector{monitor(true, 64)});
  ASSERT_TRUE(capture({.jpeg_quality = 0}));
  ASSERT_TRUE(capture({.jpeg_quality = 200}));
  auto calls = screen.encoder->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].quality, 1);
  EXPECT_EQ(calls[1].quality, 100);
}

struct FailureCase {
  std::string name;
  std::vector<fakes::Listing> listings;  // queued in order; the default lists nothing
  std::optional<std::string> encoder_error;
  std::string display;
};

class ScreenCaptureFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ScreenCaptureFailures, GiveTheirError) {
  const auto& c = GetParam();
  FakeScreen screen;
  for (const auto& l : c.listings) screen.source->queue_listing(l);
  screen.encoder->fail_with(c.encoder_error);
  auto shot = capture_primary_monitor({}, screen.platform());
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().display(), c.display);
}

const std::vector<FakeMonitorSpec> kOnePrimary{{true, solid(64, 32, {1, 2, 3})}};

INSTANTIATE_TEST_SUITE_P(
    Table, ScreenCaptureFailures,
    ::testing::Values(
        FailureCase{"ListingFails",
                    {std::unexpected("server gone")},
                    {},
                    "Capture error: Failed to get monitors: server gone"},
        FailureCase{"NoMonitorAtAll",
                    {std::vector<FakeMonitorSpec>{}},
                    {},
                    "Device not found: No monitor found"},
        FailureCase{"SecondListingFails",
                    {std::vector<FakeMonitorSpec>{{false, solid(8, 8, {})}},
                     std::unexpected("server gone")},
                    {},
                    "Device not found: No monitor found"},
        FailureCase{"CaptureFails",
                    {std::vector<FakeMonitorSpec>{{true, std::unexpected("BadMatch")}}},
                    {},
                    "Capture error: Failed to capture screen: BadMatch"},
        FailureCase{"MalformedImage",
                    {std::vector<FakeMonitorSpec>{{true, audio::RgbaImage{4, 4, {}}}}},
                    {},
                    "Capture error: Failed to capture screen: the monitor gave a malformed 4x4 "
                    "image with 0 bytes"},
        FailureCase{"EncoderFails",
                    {kOnePrimary},
                    "out of memory",
                    "Capture error: Failed to encode JPEG: out of memory"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// ScreenCapture: capture_now and the kept list

class ScreenKept : public ::testing::Test {
 protected:
  ScreenKept() { screen.source->set_monitors(kOnePrimary); }
  std::expected<Screenshot, AudioError> capture_now(const ScreenCapture& c) {
    return testing::run(c.capture_now());
  }
  std::vector<std::string> kept(const ScreenCapture& c) {
    auto list = testing::run(c.screenshots());
    std::vector<std::string> out;
    for (const auto& s : list) out.emplace_back(s.jpeg_data.begin(), s.jpeg_data.end());
    return out;
  }
  std::optional<Screenshot> latest(const ScreenCapture& c) { return testing::run(c.latest()); }
  FakeScreen screen;
};

TEST_F(ScreenKept, FourCapturesLeaveTheThreeNewestOldestFirst) {
  ScreenCapture capture({}, screen.platform());
  EXPECT_FALSE(latest(capture));
  for (int i = 1; i <= 4; ++i) {
    auto shot = capture_now(capture);
    ASSERT_TRUE(shot) << shot.error().display();
    EXPECT_EQ(std::string(shot->jpeg_data.begin(), shot->jpeg_data.end()),
              "JPEG 64x32 #" + std::to_string(i));
  }
  EXPECT_EQ(kept(capture),
            (std::vector<std::string>{"JPEG 64x32 #2", "JPEG 64x32 #3", "JPEG 64x32 #4"}));
  auto newest = latest(capture);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->base64, base64_encode(bytes("JPEG 64x32 #4")));
}

TEST_F(ScreenKept, AFailedCaptureIsReturnedAndKeepsNothing) {
  ScreenCapture capture({}, screen.platform());
  ASSERT_TRUE(capture_now(capture));
  screen.encoder->fail_with("disk full");
  auto failed = capture_now(capture);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Capture error: Failed to encode JPEG: disk full");
  EXPECT_EQ(kept(capture), (std::vector<std::string>{"JPEG 64x32 #1"}));
}

TEST_F(ScreenKept, ACaptureThatFailsToCompleteIsATaskJoinError) {
  ScreenCapture capture({}, screen.platform());
  screen.source->throw_on_capture("std::bad_alloc");
  auto failed = capture_now(capture);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Capture error: Task join error: std::bad_alloc");
  EXPECT_TRUE(kept(capture).empty());
}

TEST(ScreenInfo, AgeCountsWholeMillisecondsFromTheCaptureStart) {
  Screenshot shot{{1, 2}, "AQI=", std::chrono::steady_clock::time_point(10s), 7, 5};
  const auto now = std::chrono::steady_clock::time_point(10s + 1500ms + 999us);
  EXPECT_EQ(screenshot_info(shot, now), (ScreenshotInfo{"AQI=", 7, 5, 1500}));
  EXPECT_EQ(json::dump(json::to_json(screenshot_info(shot, now))),
            R"({"base64":"AQI=","width":7,"height":5,"age_ms":1500})");
}

// ---------------------------------------------------------------------------------------------
// The periodic task

class ScreenPeriodic : public ScreenKept {
 protected:
  // Gaps between consecutive capture starts.
  std::vector<std::chrono::steady_clock::duration> gaps() const {
    auto starts = screen.source->capture_starts();
    std::vector<std::chrono::steady_clock::duration> out;
    for (std::size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
    return out;
  }
};

TEST_F(ScreenPeriodic, CapturesAtOnceThenAfterEachInterval) {
  // An hour's interval: the first screenshot can only come from capturing at once.
  ScreenCapture capture({.interval_secs = 3600}, screen.platform());
  EXPECT_FALSE(capture.periodic_running());
  capture.start_periodic();
  EXPECT_TRUE(capture.periodic_running());
  ASSERT_TRUE(screen.source->wait_for_captures(1));
  capture.stop_periodic();

  ScreenCapture frequent({.interval_secs = 1}, screen.platform());
  frequent.start_periodic();
  ASSERT_TRUE(screen.source->wait_for_captures(4));
  frequent.stop_periodic();
  // One task: each capture starts at least an interval after the previous one.
  auto all = gaps();
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i], 1s);
  EXPECT_FALSE(kept(frequent).empty());
  EXPECT_LE(kept(frequent).size(), 3u);
}

// A periodic screenshot is followed by the next one only after the interval, so what the
// platform keeps for a next screenshot is let go after it; one taken on demand keeps it, since
// screen assist may soon ask again.
TEST_F(ScreenPeriodic, APeriodicScreenshotLetsGoOfWhatThePlatformKeptAndOneOnDemandDoesNot) {
  ScreenCapture capture({.interval_secs = 3600}, screen.platform());
  ASSERT_TRUE(capture_now(capture));
  EXPECT_EQ(screen.source->releases(), 0);
  EXPECT_EQ(screen.encoder->releases(), 0);

  capture.start_periodic();
  // The periodic screenshot is kept once the work that let go has returned.
  ASSERT_TRUE(testing::eventually([&] {
    return screen.source->releases() == 1 && screen.encoder->releases() == 1 &&
           kept(capture).size() == 2;
  })) << kept(capture).size() << " kept";
  capture.stop_periodic();
  EXPECT_EQ(screen.encoder->calls().size(), 2u) << "released before the screenshot was encoded";
}

TEST_F(ScreenPeriodic, AFailedRoundIsLoggedKeepsNothingAndTheNextFollows) {
  testing::LogCapture log;
  screen.encoder->fail_with("broken");
  ScreenCapture capture({.interval_secs = 1}, screen.platform());
  capture.start_periodic();
  ASSERT_TRUE(screen.source->wait_for_captures(2));
  capture.stop_periodic();
  EXPECT_TRUE(kept(capture).empty());
  auto events = log.events();
  auto failures = std::count_if(events.begin(), events.end(), [](const diag::LogEvent& e) {
    return e.level == diag::Level::Error &&
           e.message == "Screen capture failed: Capture error: Failed to encode JPEG: broken";
  });
  EXPECT_GE(failures, 1);
  EXPECT_EQ(events.front().message, "Periodic screen capture started");
  EXPECT_EQ(events.front().level, diag::Level::Info);
}

TEST_F(ScreenPeriodic, StartingAgainRunsOneTaskNotTwo) {
  ScreenCapture capture({.interval_secs = 1}, screen.platform());
  capture.start_periodic();
  capture.start_periodic();  // already running: no second task
  ASSERT_TRUE(screen.source->wait_for_captures(1));
  // Stopped and started again while the first task sleeps: the new task captures at once and
  // the old one ends when it wakes.
  capture.stop_periodic();
  capture.start_periodic();
  ASSERT_TRUE(screen.source->wait_for_captures(5));
  capture.stop_periodic();
  auto all = gaps();
  // The restart itself may come sooner than an interval after the first capture; after it, two
  // tasks would show as captures closer together than the interval.
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_GE(all[i], 1s) << "gap " << i << ": " << std::chrono::duration<double>(all[i]).count()
                          << " s";
  }
}

TEST_F(ScreenPeriodic, StopEndsCapturing) {
  ScreenCapture capture({.interval_secs = 1}, screen.platform());
  capture.start_periodic();
  ASSERT_TRUE(screen.source->wait_for_captures(1));
  capture.stop_periodic();
  EXPECT_FALSE(capture.periodic_running());
  const auto after_stop = screen.source->capture_starts().size();
  // Long enough for two more rounds had the task gone on; one capture may have been under way.
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(screen.source->capture_starts().size(), after_stop + 1);
}

}  // namespace
}  // namespace tavelo::audio

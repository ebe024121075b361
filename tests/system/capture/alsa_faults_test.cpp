// The microphone capture on the ALSA layer against a capture device that another program takes
// between the capture's probe and its open, and one that stalls: the capture says what went
// wrong, and stop returns in bounded time either way. The device is the fake ALSA plugin of
// tests/fakes/audio_sources/alsa, loaded through an ALSA configuration written here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "capture/linux/alsa_input.hpp"
#include "capture/mic_capture.hpp"
#include "support/capture.hpp"
#include "support/wait.hpp"

namespace tavelo::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finishes_within;
using ::testing::ElementsAre;

bool has_line(const testing::ConsoleCapture& console, std::string_view prefix) {
  const auto out = console.out();
  return std::any_of(out.begin(), out.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

class AlsaFaultsTest : public ::testing::Test {
 protected:
  // ALSA reads its configuration once per process, so the devices are set up for all tests.
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("tavelo-alsa-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "alsa");
    std::ofstream(dir_ / "alsa" / "asoundrc")
        << "pcm_type.tavelo_fake { lib \"" TAVELO_FAKE_ALSA_PLUGIN "\" }\n"
        << "pcm.tavelo_taken { type tavelo_fake free_opens 3 }\n"
        << "pcm.tavelo_stalled { type tavelo_fake stall_after 10 }\n";
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (old_config_)
      ::setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir_);
  }
  static inline std::filesystem::path dir_;
  static inline std::optional<std::string> old_config_;
};

// The probe at creation, the thread's probe and its configuration read find the device free; the
// open of the stream finds it taken. A blocking open would wait for the other program.
TEST_F(AlsaFaultsTest, ADeviceTakenBeforeTheStreamOpensFailsTheThreadAndStopReturns) {
  testing::ConsoleCapture console;
  auto mic = MicCapture::create(alsa_host("tavelo_taken"));
  ASSERT_TRUE(mic);
  mic->start();
  finishes_within(20s, "the failed capture and its stop", [&] {
    EXPECT_TRUE(eventually([&] { return has_line(console, "[mic_capture] Audio thread ended"); }, 15s));
    EXPECT_TRUE(mic->stop());
  });
  EXPECT_THAT(console.err(), ElementsAre("[mic_capture] Audio capture error: Capture error: Failed "
                                         "to build stream: Device or resource busy"));
  EXPECT_FALSE(mic->is_active());
}

// The device delivers a few frames, less than a block, and then nothing: the reader waits with a
// time-out, so the stop that follows ends it.
TEST_F(AlsaFaultsTest, AStalledDeviceDoesNotHoldStop) {
  testing::ConsoleCapture console;
  auto mic = MicCapture::create(alsa_host("tavelo_stalled"));
  ASSERT_TRUE(mic);
  mic->start();
  ASSERT_TRUE(eventually([&] { return has_line(console, "[mic_capture] Audio config:"); }, 10s));
  std::this_thread::sleep_for(300ms);  // the reader is waiting for the rest of its block
  finishes_within(5s, "stop on a stalled device", [&] { EXPECT_TRUE(mic->stop()); });
  EXPECT_TRUE(console.err().empty()) << console.all_text();
  EXPECT_EQ(mic->read_samples().value(), std::vector<std::int16_t>{});
}

}  // namespace
}  // namespace tavelo::audio

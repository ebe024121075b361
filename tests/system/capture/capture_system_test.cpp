// Both captures against the test session's PulseAudio: speech played into the microphone's sink
// reaches MicCapture (through ALSA's default device) and not the system-audio capture, and speech
// played into the default sink reaches SCKSystemAudioCapture (through its monitor) and not the
// microphone. Without a sound server, the microphone has no device and the system-audio start
// fails with its sentence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/linux/platform_captures.hpp"
#include "support/capture.hpp"
#include "support/env.hpp"

namespace tavelo::audio {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWindow = 320;  // 20 ms at 16 kHz
constexpr double kVoiced = 500.0;     // RMS of a window that holds speech
constexpr double kSilent = 50.0;      // RMS that nothing above it may reach in the other capture

double rms(const Samples& s, std::size_t from, std::size_t n) {
  double sum = 0;
  for (std::size_t i = from; i < from + n && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return n ? std::sqrt(sum / n) : 0.0;
}

double loudest_window(const Samples& s) {
  double best = 0;
  for (std::size_t i = 0; i + kWindow <= s.size(); i += kWindow)
    best = std::max(best, rms(s, i, kWindow));
  return best;
}

// Seconds from the first to the last voiced window at `rate`.
double voiced_span(const Samples& s, unsigned rate, std::size_t window) {
  std::size_t first = SIZE_MAX, last = 0;
  for (std::size_t i = 0; i + window <= s.size(); i += window)
    if (rms(s, i, window) > kVoiced) {
      first = std::min(first, i);
      last = i + window;
    }
  return first == SIZE_MAX ? 0.0 : double(last - first) / rate;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// espeak-ng's rendering: a 16-bit mono WAV at 22050 Hz; returns its samples.
Samples speak_to_file(const std::string& text, const std::string& path) {
  EXPECT_EQ(run("espeak-ng -w '" + path + "' '" + text + "'"), 0);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  Samples out;
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2)
    out.push_back(
        static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) | (bytes[i + 1] << 8)));
  return out;
}

struct Recorded {
  Samples mic;
  Samples system;
  double seconds;
};

// Plays the file into the sink while draining both rings every 20 ms (as the feeders do), and
// goes on draining for a second after the playback ended.
Recorded play_and_record(const MicCapture& mic, const SCKSystemAudioCapture& system,
                         const std::string& sink, const std::string& file) {
  Recorded r;
  (void)mic.read_samples();
  (void)system.read_samples();
  const auto start = Clock::now();
  std::thread player(
      [&] { EXPECT_EQ(run("paplay --device='" + sink + "' '" + file + "'"), 0) << sink; });
  bool done = false;
  std::thread waiter([&] {
    player.join();
    done = true;
  });
  auto drain = [&] {
    auto m = mic.read_samples();
    auto s = system.read_samples();
    ASSERT_TRUE(m && s);
    r.mic.insert(r.mic.end(), m->begin(), m->end());
    r.system.insert(r.system.end(), s->begin(), s->end());
  };
  while (!done) {
    drain();
    std::this_thread::sleep_for(20ms);
  }
  waiter.join();
  const auto tail = Clock::now() + 1s;
  while (Clock::now() < tail) {
    drain();
    std::this_thread::sleep_for(20ms);
  }
  drain();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// The first line a command prints (its trailing newline removed).
std::string first_line_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, pipe)) out = buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A 440 Hz tone at half scale as a 16-bit mono WAV at 16 kHz.
void write_tone(const std::string& path, double seconds) {
  const auto frames = static_cast<std::uint32_t>(seconds * 16000);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i)
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(16383 * std::sin(2 * M_PI * 440.0 * i / 16000.0))));
}

// Drains the system-audio ring every 20 ms while the command runs and for a second after.
Samples record_while(const SCKSystemAudioCapture& system, const std::string& command) {
  Samples recorded;
  (void)system.read_samples();
  std::atomic<bool> done{false};
  std::thread player([&] {
    EXPECT_EQ(run(command), 0) << command;
    done = true;
  });
  auto drain = [&] {
    auto s = system.read_samples();
    ASSERT_TRUE(s);
    recorded.insert(recorded.end(), s->begin(), s->end());
  };
  while (!done) {
    drain();
    std::this_thread::sleep_for(20ms);
  }
  player.join();
  const auto tail = Clock::now() + 1s;
  while (Clock::now() < tail) {
    drain();
    std::this_thread::sleep_for(20ms);
  }
  drain();
  return recorded;
}

using testing::ScopedEnv;

class CaptureSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVELO_TEST_MIC_SINK") || !std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "run under scripts/with-test-session";
    pulse_server_ = std::getenv("PULSE_SERVER");
    dir_ =
        std::filesystem::temp_directory_path() / ("tavelo-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::filesystem::remove_all(dir_);
    // The tests after this one talk to the session's sound server too.
    const char* now = std::getenv("PULSE_SERVER");
    EXPECT_EQ(now ? std::string(now) : std::string("(unset)"), pulse_server_);
  }
  std::filesystem::path dir_;
  std::string pulse_server_;
};

TEST_F(CaptureSystemTest, EachCaptureHearsOnlyTheSentencePlayedIntoItsOwnSink) {
  const std::string mic_sink = std::getenv("TAVELO_TEST_MIC_SINK");
  const std::string system_sink = std::getenv("TAVELO_TEST_SYSTEM_SINK");
  // Two sentences of clearly different lengths, so each capture's speech can be told apart.
  const std::string short_file = (dir_ / "short.wav").string();
  const std::string long_file = (dir_ / "long.wav").string();
  const Samples short_speech = speak_to_file("Hello from the microphone.", short_file);
  const Samples long_speech = speak_to_file(
      "The other people in the meeting are talking through the speakers of this computer right "
      "now.",
      long_file);
  const double short_span = voiced_span(short_speech, 22050, 441);
  const double long_span = voiced_span(long_speech, 22050, 441);
  ASSERT_GT(long_span, short_span * 2) << short_span << " " << long_span;

  testing::ConsoleCapture console;
  auto mic = create_platform_mic_capture();
  ASSERT_TRUE(mic) << mic.error().display();
  auto system = create_platform_system_capture();
  ASSERT_TRUE(system);
  mic->start();
  auto started = system->start();
  ASSERT_TRUE(started) << started.error().display();
  // Both streams flow once samples arrive. A null sink that was idle finishes its current block
  // of up to 2 s before it follows the short latency the captures ask for, so this may take a
  // moment.
  const auto deadline = Clock::now() + 20s;
  bool mic_flowing = false, system_flowing = false;
  while (!(mic_flowing && system_flowing) && Clock::now() < deadline) {
    mic_flowing = mic_flowing || !mic->read_samples().value().empty();
    system_flowing = system_flowing || !system->read_samples().value().empty();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(mic_flowing) << console.all_text();
  ASSERT_TRUE(system_flowing);
  ASSERT_TRUE(console.err().empty()) << console.all_text();

  // Into the microphone's sink only.
  Recorded to_mic = play_and_record(*mic, *system, mic_sink, short_file);
  std::printf("into the microphone: loudest %.0f (mic) %.0f (system), voiced %.2f s of %.2f s\n",
              loudest_window(to_mic.mic), loudest_window(to_mic.system),
              voiced_span(to_mic.mic, 16000, kWindow), short_span);
  EXPECT_GT(loudest_window(to_mic.mic), kVoiced * 2);
  EXPECT_LT(loudest_window(to_mic.system), kSilent);
  EXPECT_NEAR(voiced_span(to_mic.mic, 16000, kWindow), short_span, 0.3 * short_span + 0.2);
  // 16 kHz: as many samples as seconds drained, give or take what the servers buffer.
  EXPECT_NEAR(double(to_mic.mic.size()) / 16000, to_mic.seconds, 0.15 * to_mic.seconds + 0.3);
  EXPECT_NEAR(double(to_mic.system.size()) / 16000, to_mic.seconds, 0.15 * to_mic.seconds + 0.3);

  // Into the default sink (the computer's output) only.
  Recorded to_system = play_and_record(*mic, *system, system_sink, long_file);
  std::printf("into the default sink: loudest %.0f (system) %.0f (mic), voiced %.2f s of %.2f s\n",
              loudest_window(to_system.system), loudest_window(to_system.mic),
              voiced_span(to_system.system, 16000, kWindow), long_span);
  EXPECT_GT(loudest_window(to_system.system), kVoiced * 2);
  EXPECT_LT(loudest_window(to_system.mic), kSilent);
  EXPECT_NEAR(voiced_span(to_system.system, 16000, kWindow), long_span, 0.3 * long_span + 0.2);
  EXPECT_NEAR(double(to_system.system.size()) / 16000, to_system.seconds,
              0.15 * to_system.seconds + 0.3);

  ASSERT_TRUE(mic->stop());
  system->stop();
  EXPECT_FALSE(mic->is_active());
  EXPECT_FALSE(system->is_active());
  EXPECT_TRUE(console.err().empty()) << console.all_text();
}

TEST_F(CaptureSystemTest, WithoutASoundServerNeitherCaptureHasAnything) {
  const ScopedEnv no_server("PULSE_SERVER", "unix:" + (dir_ / "no-server.sock").string());
  testing::ConsoleCapture console;
  auto mic = create_platform_mic_capture();
  ASSERT_FALSE(mic);
  EXPECT_EQ(mic.error().display(), "Capture error: No input device available");

  // Creating the system-audio capture asks the server nothing; starting it fails.
  auto system = create_platform_system_capture();
  ASSERT_TRUE(system);
  auto started = system->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(
      started.error().display(),
      "Capture error: Failed to get shareable content (screen recording permission may be denied): "
      "Connection refused");
  EXPECT_FALSE(system->is_active());
  EXPECT_TRUE(console.err().empty());
}

// The user picks another output mid-meeting (a headset plugged in): the sound played there keeps
// reaching the system-audio capture.
TEST_F(CaptureSystemTest, TheSystemAudioFollowsTheDefaultSinkMidStream) {
  const std::string first_sink = std::getenv("TAVELO_TEST_SYSTEM_SINK");
  const std::string headset = "tavelo_headset";
  const std::string module = first_line_of(
      "pactl load-module module-null-sink sink_name=" + headset +
      " sink_properties=device.description=TaveloHeadset");
  ASSERT_FALSE(module.empty()) << "could not load a third null sink";
  struct Restore {
    std::string module, sink;
    ~Restore() {
      run("pactl set-default-sink '" + sink + "'");
      run("pactl unload-module " + module);
    }
  } restore{module, first_sink};

  const std::string tone = (dir_ / "tone.wav").string();
  write_tone(tone, 4.0);
  auto system = create_platform_system_capture();
  ASSERT_TRUE(system);
  auto started = system->start();
  ASSERT_TRUE(started) << started.error().display();
  const auto deadline = Clock::now() + 20s;
  while (system->read_samples().value().empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);

  const Samples before =
      record_while(*system, "paplay --device='" + first_sink + "' '" + tone + "'");
  ASSERT_EQ(run("pactl set-default-sink " + headset), 0);
  const Samples after = record_while(*system, "paplay --device=" + headset + " '" + tone + "'");
  system->stop();
  std::printf("tone on the first sink: loudest %.0f, %.2f s; after the change: loudest %.0f, "
              "%.2f s\n",
              loudest_window(before), voiced_span(before, 16000, kWindow), loudest_window(after),
              voiced_span(after, 16000, kWindow));
  EXPECT_GT(loudest_window(before), kVoiced * 4);
  EXPECT_GT(loudest_window(after), kVoiced * 4);
  // Most of the tone: an idle sink may hold back the first block of up to two seconds.
  EXPECT_GT(voiced_span(after, 16000, kWindow), 1.5);
}

}  // namespace
}  // namespace tavelo::audio

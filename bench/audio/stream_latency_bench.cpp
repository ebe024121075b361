// Live transcription end to end in one process, through the dispatcher: both captures on the fake
// audio layers are fed in real time (blocks of 20 ms of audio, one every 20.3 ms), the feeders and
// streamers carry the samples to a fake speech service that runs in a child process, so that the
// native side's CPU time is its own. Each block carries its sequence number in every sample, so the
// service can tell when each block arrived. Prints the median and 99th percentile of
// ring-to-service latency per source and the CPU share (user + system time over wall time, in per
// cent of one core), each beside its goal.
//
// With --real the captures are the platform's (ALSA's default input and the monitor of
// PulseAudio's default sink, with silence playing into both sinks): the samples carry no sequence
// numbers there, so that run gives the CPU share of the native side while both real sources stream.
//
//   stream_latency_bench [--real] [seconds]        (default 60; --real under with-test-session)

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "backend/fake_backend.hpp"
#include "capture/linux/platform_captures.hpp"
#include "diag/console.hpp"
#include "fakes/audio_sources.hpp"
#include "fakes/fake_host.hpp"
#include "memory_store/memory_store.hpp"
#include "secrets/keychain.hpp"
#include "session_audio.hpp"
#include "speech/capture_slots.hpp"
#include "speech/streamer_slots.hpp"
#include "speech_service/fake_speech_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 320;  // 20 ms at 16 kHz

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Arrival {
  std::int32_t connection;
  std::int32_t seq;
  std::int64_t at_ns;
};

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The child: the speech service. Reports its port, records every block's arrival, and hands the
// records back once the parent closes its end of the control pipe.
[[noreturn]] void serve(int report_fd, int control_fd) {
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  tavelo::fakes::FakeSpeechService speech;
  speech.on_message([&](std::size_t connection, const tavelo::fakes::ReceivedMessage& m) {
    if (m.kind != tavelo::fakes::ReceivedMessage::Kind::Binary) return;
    const std::int64_t at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(m.arrived.time_since_epoch()).count();
    std::lock_guard lock(mutex);
    // Whole blocks only: a block enters the ring at once and a read takes all that is there.
    for (std::size_t off = 0; off + 2 * kBlock <= m.data.size(); off += 2 * kBlock) {
      const auto lo = static_cast<unsigned char>(m.data[off]);
      const auto hi = static_cast<unsigned char>(m.data[off + 1]);
      const auto seq = static_cast<std::int16_t>(lo | (hi << 8));
      arrivals.push_back({static_cast<std::int32_t>(connection), seq, at});
    }
  });
  const std::uint16_t port = speech.port();
  write_all(report_fd, &port, sizeof port);
  char byte;
  while (::read(control_fd, &byte, 1) > 0) {
  }
  std::lock_guard lock(mutex);
  const std::uint64_t count = arrivals.size();
  write_all(report_fd, &count, sizeof count);
  write_all(report_fd, arrivals.data(), arrivals.size() * sizeof(Arrival));
  std::_Exit(0);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index =
      std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  return values[index];
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavelo;
  bool real = false;
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--real")
      real = true;
    else
      seconds = std::max(1, std::atoi(argv[i]));
  }
  const int blocks = seconds * 50;

  int report[2], control[2];
  // Close-on-exec: the players of --real must not hold the pipes open.
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();  // before any thread exists
  if (child < 0) return 1;
  if (child == 0) {
    ::close(report[0]);
    ::close(control[1]);
    serve(report[1], control[0]);
  }
  ::close(report[1]);
  ::close(control[0]);
  std::uint16_t port = 0;
  if (!read_all(report[0], &port, sizeof port)) return 1;
  ::setenv("TAVELO_SPEECH_URL", fmt::format("ws://127.0.0.1:{}", port).c_str(), 1);

  diag::set_console_sink([](diag::Stream, std::string_view) {});  // lines are not measured
  auto store = std::make_shared<storage::MemoryStore>();
  storage::ScopedStore scoped(store);
  fakes::FakeBackend backend;
  backend.on("GET", "/api/stt/deepgram-key", fakes::Reply::json(200, R"({"apiKey":"bench"})"));
  testing::FakeHost host;
  host.add_window();
  auto state = std::make_shared<app::SharedState>();
  {
    auto w = state->try_write();
    (*w)->settings.backend_url = backend.url();
  }
  auto mic_host = testing::fake_microphone_host();
  auto system_source = testing::fake_system_audio_source();
  std::optional<SilencePlayers> players;
  app::SharedObjects objects;
  objects.manage(state);
  if (real) {
    players.emplace();
    auto mic = audio::create_platform_mic_capture();
    if (!mic) {
      std::fprintf(stderr, "no microphone: %s\n", mic.error().display().c_str());
      return 1;
    }
    objects.manage(std::make_shared<app::MicCaptureSlot>(std::move(*mic)));
    objects.manage(std::make_shared<app::SystemCaptureSlot>(
        std::move(*audio::create_platform_system_capture())));
  } else {
    objects.manage(
        std::make_shared<app::MicCaptureSlot>(std::move(*audio::MicCapture::create(mic_host))));
    objects.manage(std::make_shared<app::SystemCaptureSlot>(
        std::move(*audio::SCKSystemAudioCapture::create(system_source))));
  }
  objects.manage(std::make_shared<app::MicDeepgramStreamer>());
  objects.manage(std::make_shared<app::SystemDeepgramStreamer>());
  app::Dispatcher dispatcher(host, std::move(objects), app::command_table());

  auto started = host.invoke(dispatcher, "start_deepgram_streaming");
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  if (real) {
    // Measured once the sources have settled (the microphone's device takes a moment to open).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu_start = cpu_seconds();
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    (void)host.invoke(dispatcher, "stop_deepgram_streaming");
    ::close(control[1]);
    std::uint64_t count = 0;
    if (read_all(report[0], &count, sizeof count)) {
      std::vector<Arrival> arrivals(count);
      (void)read_all(report[0], arrivals.data(), count * sizeof(Arrival));
      std::size_t per[2] = {0, 0};
      for (const auto& a : arrivals)
        if (a.connection >= 0 && a.connection < 2) ++per[a.connection];
      std::printf("real captures: %zu and %zu blocks of 20 ms reached the speech service\n", per[0],
                  per[1]);
    }
    ::waitpid(child, nullptr, 0);
    std::printf(
        "native process CPU while both real sources stream: %.2f%% of one core (goal: under 2%%; "
        "%.2f s over %.1f s)\n",
        100.0 * cpu / wall, cpu, wall);
    return 0;
  }
  auto mic_stream = mic_host->device()->wait_for_playing_stream();
  auto system_stream = system_source->wait_for_stream();
  if (!mic_stream || !system_stream) return 1;

  std::vector<std::int64_t> sent(static_cast<std::size_t>(blocks) + 1, 0);
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  auto next = Clock::now();
  std::vector<std::int16_t> mic_block(kBlock);
  std::vector<float> system_block(kBlock);
  for (int seq = 1; seq <= blocks; ++seq) {
    std::this_thread::sleep_until(next);
    // Slightly slower than the feeders' 20 ms, so that over the run the blocks arrive at every
    // phase of the feeders' ticks instead of locking onto one.
    next += std::chrono::microseconds(20300);
    std::fill(mic_block.begin(), mic_block.end(), static_cast<std::int16_t>(seq));
    // v × 32767 truncated gives back seq exactly.
    std::fill(system_block.begin(), system_block.end(),
              (static_cast<float>(seq) + 0.5f) / 32767.0f);
    sent[static_cast<std::size_t>(seq)] = now_ns();
    mic_stream->deliver(mic_block);
    system_stream->deliver_floats(system_block);
  }
  // Let the last blocks through before the clock stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const double cpu = cpu_seconds() - cpu_before;
  (void)host.invoke(dispatcher, "stop_deepgram_streaming");

  ::close(control[1]);
  std::uint64_t count = 0;
  if (!read_all(report[0], &count, sizeof count)) return 1;
  std::vector<Arrival> arrivals(count);
  if (!read_all(report[0], arrivals.data(), count * sizeof(Arrival))) return 1;
  ::waitpid(child, nullptr, 0);

  std::vector<double> latency[2];
  for (const auto& a : arrivals) {
    if (a.connection < 0 || a.connection > 1 || a.seq < 1 || a.seq > blocks) continue;
    latency[a.connection].push_back(
        static_cast<double>(a.at_ns - sent[static_cast<std::size_t>(a.seq)]) / 1e6);
  }
  const char* names[2] = {"microphone", "system audio"};
  std::printf("audio: %d s, %d blocks of 20 ms per source\n", seconds, blocks);
  for (int c = 0; c < 2; ++c) {
    std::printf(
        "%-12s sample to frame at the speech service: %zu blocks arrived, median %.2f ms (goal: at "
        "most 12 ms), p99 %.2f ms (goal: at most 25 ms), max %.2f ms\n",
        names[c], latency[c].size(), percentile(latency[c], 0.5), percentile(latency[c], 0.99),
        percentile(latency[c], 1.0));
  }
  std::printf(
      "native process CPU while both sources stream (fake capture layers, fed by this process): "
      "%.2f%% of one core (goal: under 2%%; %.2f s over %.1f s)\n",
      100.0 * cpu / wall, cpu, wall);
  return 0;
}

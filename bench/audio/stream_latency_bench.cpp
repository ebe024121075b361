// Live transcription end to end in one process, through the dispatcher: both captures on the fake
// audio layers are fed in real time (blocks of 20 ms of audio, one every 20.3 ms), the feeders and
// streamers carry the samples to a fake speech service that runs in a child process, so that the
// native side's CPU time is its own. Each block carries its sequence number in every sample, so the
// service can tell when each block arrived whole. Prints, each as a figure beside its goal: the
// blocks that arrived whole per source, the median and 99th percentile of ring-to-service latency
// per source (a block counts when its last sample arrives), the CPU share (user + system time over
// wall time, in per cent of one core) and the context switches a second of the whole process, then
// the threads that switched most.
//
// With --real the captures are the platform's (ALSA's default input and the monitor of
// PulseAudio's default sink, with silence playing into both sinks): the samples carry no sequence
// numbers there, so that run gives the CPU share and the context switches of the native side while
// both real sources stream, and the share of the window's audio that reached the service.
//
//   stream_latency_bench [--real] [seconds]        (default 60; --real under with-test-session)

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "backend/fake_backend.hpp"
#include "capture/linux/platform_captures.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "diag/console.hpp"
#include "fakes/audio_sources.hpp"
#include "fakes/fake_host.hpp"
#include "memory_store/memory_store.hpp"
#include "process_usage.hpp"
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

// A run of equal samples that arrived in one frame: in the fake run the samples of one block carry
// its sequence number, so a block may come in one run or, split between two reads, in two.
struct Arrival {
  std::int32_t connection;
  std::int32_t seq;
  std::int32_t count;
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
    for (std::size_t off = 0; off + 2 <= m.data.size(); off += 2) {
      const auto lo = static_cast<unsigned char>(m.data[off]);
      const auto hi = static_cast<unsigned char>(m.data[off + 1]);
      const auto seq = static_cast<std::int16_t>(lo | (hi << 8));
      if (off != 0 && arrivals.back().seq == seq) {
        ++arrivals.back().count;
      } else {
        arrivals.push_back({static_cast<std::int32_t>(connection), seq, 1, at});
      }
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

// Ends the service and takes its records.
std::optional<std::vector<Arrival>> collect(int control_fd, int report_fd, pid_t child) {
  ::close(control_fd);
  std::uint64_t count = 0;
  std::optional<std::vector<Arrival>> arrivals;
  if (read_all(report_fd, &count, sizeof count)) {
    std::vector<Arrival> records(count);
    if (read_all(report_fd, records.data(), count * sizeof(Arrival))) arrivals = std::move(records);
  }
  ::waitpid(child, nullptr, 0);
  return arrivals;
}

void print_usage(const bench_audio::UsageWindow& usage, const std::string& what) {
  bench_audio::figure("native CPU while both sources stream, " + what, usage.cpu_percent(),
                      "% of one core", "<", 2.0);
  // Five wake-ups of 20 ms for both sources: the device's thread and its reader for the
  // microphone, the stream's thread for the system audio, one tick for both, one to spare.
  bench_audio::figure("context switches while both sources stream, " + what,
                      usage.switches_per_second(), "/s", "<=", 250.0, 0);
  std::printf("  (%.2f s CPU over %.1f s; %.0f switches/s where a thread waited; by thread: %s)\n",
              usage.cpu_seconds(), usage.wall_seconds(), usage.voluntary_per_second(),
              usage.by_thread().c_str());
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
  const char* names[2] = {"microphone", "system audio"};
  bench_audio::UsageWindow usage;
  if (real) {
    // Measured once the sources have settled (the microphone's device takes a moment to open).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::int64_t window_start = now_ns();
    usage.start();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    usage.stop();
    const std::int64_t window_end = now_ns();
    (void)host.invoke(dispatcher, "stop_deepgram_streaming");
    auto arrivals = collect(control[1], report[0], child);
    if (!arrivals) return 1;
    // Silence streams without a break, so the window's audio is its length at 16 kHz.
    const double expected = 16000.0 * static_cast<double>(window_end - window_start) / 1e9;
    double arrived[2] = {0, 0};
    for (const auto& a : *arrivals)
      if (a.connection >= 0 && a.connection < 2 && a.at_ns >= window_start && a.at_ns < window_end)
        arrived[a.connection] += a.count;
    // The session's sound server, named in the figures: the two servers wake a client as
    // differently as they render.
    const char* server = std::getenv("TAVELO_TEST_SOUND_SERVER");
    const std::string captures =
        fmt::format("real captures on {}", server && *server ? server : "the session's server");
    std::printf("%s for %.1f s: %.0f and %.0f samples reached the speech service\n",
                captures.c_str(), usage.wall_seconds(), arrived[0], arrived[1]);
    for (int c = 0; c < 2; ++c) {
      bench_audio::figure(
          fmt::format("{} samples of the window at the speech service, {}", names[c], captures),
          100.0 * arrived[c] / expected, "%", ">=", 99.0, 1);
    }
    print_usage(usage, captures);
    return 0;
  }
  auto mic_stream = mic_host->device()->wait_for_playing_stream();
  auto system_stream = system_source->wait_for_stream();
  if (!mic_stream || !system_stream) return 1;

  std::vector<std::int64_t> sent(static_cast<std::size_t>(blocks) + 1, 0);
  usage.start();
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
  usage.stop();
  (void)host.invoke(dispatcher, "stop_deepgram_streaming");
  auto arrivals = collect(control[1], report[0], child);
  if (!arrivals) return 1;

  // Per source and block: the samples that arrived and when the last of them did.
  struct Block {
    std::int64_t samples = 0;
    std::int64_t last_ns = 0;
    int frames = 0;  // the frames its samples came in
  };
  std::vector<Block> received[2] = {std::vector<Block>(static_cast<std::size_t>(blocks) + 1),
                                    std::vector<Block>(static_cast<std::size_t>(blocks) + 1)};
  for (const auto& a : *arrivals) {
    if (a.connection < 0 || a.connection > 1 || a.seq < 1 || a.seq > blocks) continue;
    Block& b = received[a.connection][static_cast<std::size_t>(a.seq)];
    b.samples += a.count;
    ++b.frames;
    b.last_ns = std::max(b.last_ns, a.at_ns);
  }
  std::printf("audio: %d s, %d blocks of 20 ms per source\n", seconds, blocks);
  for (int c = 0; c < 2; ++c) {
    std::vector<double> latency;
    std::string missing;
    int whole = 0;
    int split = 0;
    for (int seq = 1; seq <= blocks; ++seq) {
      const Block& b = received[c][static_cast<std::size_t>(seq)];
      if (b.frames > 1) ++split;
      if (b.samples == static_cast<std::int64_t>(kBlock)) {
        ++whole;
        latency.push_back(static_cast<double>(b.last_ns - sent[static_cast<std::size_t>(seq)]) /
                          1e6);
      } else if (missing.size() < 200) {
        missing += fmt::format(" {} ({} samples)", seq, b.samples);
      }
    }
    bench_audio::figure(fmt::format("{} blocks that reached the speech service whole", names[c]),
                        whole, "blocks", "=", blocks, 0);
    if (!missing.empty()) std::printf("  not whole:%s\n", missing.c_str());
    // A read that meets the callback half-way through a block takes part of it.
    std::printf("  %d blocks came split between two frames\n", split);
    bench_audio::figure(fmt::format("{} ring to speech service, median", names[c]),
                        percentile(latency, 0.5), "ms", "<=", 12.0);
    bench_audio::figure(fmt::format("{} ring to speech service, p99", names[c]),
                        percentile(latency, 0.99), "ms", "<=", 25.0);
    std::printf("  (max %.2f ms)\n", percentile(latency, 1.0));
  }
  print_usage(usage, "fake capture layers");
  return 0;
}

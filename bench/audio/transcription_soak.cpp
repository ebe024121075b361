// Soak of live transcription: many cycles of start_deepgram_streaming and
// stop_deepgram_streaming through the dispatcher, as the page calls them, with both real captures
// (ALSA's default input and the monitor of PulseAudio's default sink) streaming to a speech
// stand-in on 127.0.0.1. Every 100 cycles it reads the process's threads, open descriptors and
// resident memory (after malloc has returned its free pages to the system, so that what the
// allocator keeps for later does not pass for a leak; `make soak` also turns glibc's per-thread
// caches off, which otherwise fill for hundreds of cycles as each of the runtime's 72 pool threads
// first runs a request). The run is flat when the last reading is
// within 2 % (memory) and 2 (threads, descriptors) of the first reading after the warm-up (the
// first 300 cycles); otherwise the exit status is 1. The warm-up is that long because the runtime's
// blocking pool has 64 threads that take the requests by turns: resident memory outside the heap
// grows until each of them has run its first request, which takes a few hundred requests.
//
//   transcription_soak [--cycles N] [--speech EXECUTABLE]
//
// With --speech the stand-in is that executable, started as `EXECUTABLE --port 0 --key KEY` and
// expected to print "listening on 127.0.0.1:PORT"; without it a scripted stand-in runs in a child
// process. Either way the stand-in lives in another process, so that its threads and descriptors
// are not counted. Run it under scripts/with-test-session (`make soak`).

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "backend/fake_backend.hpp"
#include "capture/linux/platform_captures.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "diag/console.hpp"
#include "fakes/fake_host.hpp"
#include "memory_store/memory_store.hpp"
#include "secrets/keychain.hpp"
#include "session_audio.hpp"
#include "speech/capture_slots.hpp"
#include "speech/streamer_slots.hpp"
#include "speech_service/fake_speech_service.hpp"

extern char** environ;

namespace {

constexpr int kReadEvery = 100;
constexpr int kWarmUp = 300;
constexpr const char* kKey = "soak-key";

struct Reading {
  int cycle;
  long threads;
  long descriptors;
  long raw_rss_kib;  // resident memory as it stands
  long rss_kib;      // resident memory once malloc has given its free pages back
  long anon_kib;     // of it, the process's own (heap, stacks): where a leak shows
  long file_kib;     // of it, mapped files (library code paged in as it is first run)
  long heap_kib;     // what malloc has handed out and not got back, its caches included
};

long status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0)
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

long open_descriptors() {
  long count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count - 1;  // the directory listing's own descriptor
}

Reading read_now(int cycle) {
  const long raw = status_field("VmRSS");
  // Free memory that malloc keeps in its arenas would otherwise count; it is no leak.
  ::malloc_trim(0);
  const struct mallinfo2 heap = ::mallinfo2();
  Reading r{};
  r.cycle = cycle;
  r.threads = status_field("Threads");
  r.descriptors = open_descriptors();
  r.raw_rss_kib = raw;
  r.rss_kib = status_field("VmRSS");
  r.anon_kib = status_field("RssAnon");
  r.file_kib = status_field("RssFile");
  r.heap_kib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
  return r;
}

void print(const Reading& r) {
  std::printf(
      "cycle %5d: threads %3ld, open descriptors %3ld, resident memory %7ld KiB (anonymous %6ld, "
      "files %6ld; before giving free pages back %7ld; heap in use %6ld)\n",
      r.cycle, r.threads, r.descriptors, r.rss_kib, r.anon_kib, r.file_kib, r.raw_rss_kib,
      r.heap_kib);
  std::fflush(stdout);
}

// A stand-in in another process: its port, and how to end it.
struct StandIn {
  pid_t pid = -1;
  int control_fd = -1;  // the scripted stand-in ends when this closes
  std::uint16_t port = 0;
};

// The scripted stand-in: forked before any thread exists. It counts the audio frames it gets and
// reports the count when the parent closes the control pipe.
std::optional<StandIn> fork_scripted(int& report_fd) {
  int report[2], control[2];
  // Close-on-exec: the players started later must not hold the stand-in's pipes open.
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(report[0]);
    ::close(control[1]);
    std::atomic<std::uint64_t> frames{0};
    tavelo::fakes::FakeSpeechService speech;
    speech.on_message([&](std::size_t, const tavelo::fakes::ReceivedMessage& m) {
      if (m.kind == tavelo::fakes::ReceivedMessage::Kind::Binary) ++frames;
    });
    const std::uint16_t port = speech.port();
    if (::write(report[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    char byte;
    while (::read(control[0], &byte, 1) > 0) {
    }
    const std::uint64_t total = frames.load();
    const std::uint64_t connections = speech.connections();
    if (::write(report[1], &total, sizeof total) != sizeof total) std::_Exit(1);
    if (::write(report[1], &connections, sizeof connections) != sizeof connections) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(report[1]);
  ::close(control[0]);
  StandIn s;
  s.pid = child;
  s.control_fd = control[1];
  if (::read(report[0], &s.port, sizeof s.port) != sizeof s.port) return std::nullopt;
  report_fd = report[0];
  return s;
}

// The stand-in executable: started with a free port and the key, its port read from its first
// line "listening on 127.0.0.1:PORT".
std::optional<StandIn> spawn_executable(const std::string& path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string port_arg = "0";
  std::string key_arg = kKey;
  std::vector<char*> argv{const_cast<char*>(path.c_str()),
                          const_cast<char*>("--port"),
                          port_arg.data(),
                          const_cast<char*>("--key"),
                          key_arg.data(),
                          nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", path.c_str(), std::strerror(rc));
    return std::nullopt;
  }
  std::string line;
  char c;
  const std::string prefix = "listening on 127.0.0.1:";
  while (::read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind(prefix, 0) == 0) break;
    line.clear();
  }
  if (line.rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "%s did not say where it listens\n", path.c_str());
    return std::nullopt;
  }
  // The rest of its output is not read: send it where it cannot fill a pipe.
  StandIn s;
  s.pid = pid;
  s.port = static_cast<std::uint16_t>(std::atoi(line.c_str() + prefix.size()));
  std::thread([fd = out[0]] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }).detach();
  return s;
}

bool within(long last, long first, long allowed) { return std::labs(last - first) <= allowed; }

}  // namespace

int main(int argc, char** argv) {
  using namespace tavelo;
  using namespace std::chrono_literals;
  int cycles = 1000;
  std::string speech_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::max(kWarmUp + kReadEvery, std::atoi(argv[++i]));
    } else if (arg == "--speech" && i + 1 < argc) {
      speech_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--cycles N] [--speech EXECUTABLE]\n", argv[0]);
      return 2;
    }
  }

  int report_fd = -1;
  std::optional<StandIn> stand_in =
      speech_path.empty() ? fork_scripted(report_fd) : spawn_executable(speech_path);
  if (!stand_in) {
    std::fprintf(stderr, "the speech stand-in did not start\n");
    return 1;
  }
  SilencePlayers players;
  ::setenv("TAVELO_SPEECH_URL", fmt::format("ws://127.0.0.1:{}", stand_in->port).c_str(), 1);

  diag::set_console_sink([](diag::Stream, std::string_view) {});  // a million lines otherwise
  auto store = std::make_shared<storage::MemoryStore>();
  storage::ScopedStore scoped(store);
  fakes::FakeBackend backend;
  backend.on("GET", "/api/stt/deepgram-key",
             fakes::Reply::json(200, fmt::format(R"({{"apiKey":"{}"}})", kKey)));
  testing::FakeHost host;
  host.add_window();
  auto state = std::make_shared<app::SharedState>();
  {
    auto w = state->try_write();
    (*w)->settings.backend_url = backend.url();
  }
  auto mic = audio::create_platform_mic_capture();
  auto system = audio::create_platform_system_capture();
  if (!mic) {
    std::fprintf(stderr, "no microphone: %s\n", mic.error().display().c_str());
    return 1;
  }
  app::SharedObjects objects;
  objects.manage(state);
  objects.manage(std::make_shared<app::MicCaptureSlot>(std::move(*mic)));
  objects.manage(std::make_shared<app::SystemCaptureSlot>(std::move(*system)));
  objects.manage(std::make_shared<app::MicDeepgramStreamer>());
  objects.manage(std::make_shared<app::SystemDeepgramStreamer>());
  app::Dispatcher dispatcher(host, std::move(objects), app::command_table());

  std::printf("%d cycles of start and stop with both captures, speech stand-in: %s\n", cycles,
              speech_path.empty() ? "scripted (in a child process)" : speech_path.c_str());
  std::vector<Reading> readings{read_now(0)};
  print(readings.back());
  const auto began = std::chrono::steady_clock::now();
  int failures = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    auto started = host.invoke(dispatcher, "start_deepgram_streaming");
    if (!started) {
      ++failures;
      std::fprintf(stderr, "cycle %d: start failed: %s\n", cycle, started.error().c_str());
    }
    // Some streaming before the stop (the microphone's device takes a while to open).
    std::this_thread::sleep_for(200ms);
    (void)host.invoke(dispatcher, "stop_deepgram_streaming");
    backend.clear_requests();  // the stand-in's own record is not the program's memory
    if (cycle % kReadEvery == 0) {
      readings.push_back(read_now(cycle));
      print(readings.back());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The tasks of the last stop end at their next tick or message.
  std::this_thread::sleep_for(500ms);

  if (report_fd >= 0) {
    ::close(stand_in->control_fd);
    std::uint64_t frames = 0, connections = 0;
    if (::read(report_fd, &frames, sizeof frames) == sizeof frames &&
        ::read(report_fd, &connections, sizeof connections) == sizeof connections)
      std::printf("the stand-in received %llu audio frames over %llu connections\n",
                  static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(connections));
  } else {
    ::kill(stand_in->pid, SIGTERM);
  }
  ::waitpid(stand_in->pid, nullptr, 0);

  const Reading* first = nullptr;
  for (const auto& r : readings)
    if (r.cycle == kWarmUp) first = &r;
  const Reading& last = readings.back();
  const bool threads_flat = within(last.threads, first->threads, 2);
  const bool descriptors_flat = within(last.descriptors, first->descriptors, 2);
  const bool memory_flat = std::labs(last.rss_kib - first->rss_kib) * 100 <= 2 * first->rss_kib;
  std::printf("%d cycles in %.0f s, %d failed starts\n", cycles, seconds, failures);
  std::printf("threads %ld -> %ld (allowed +-2): %s\n", first->threads, last.threads,
              threads_flat ? "flat" : "NOT flat");
  std::printf("open descriptors %ld -> %ld (allowed +-2): %s\n", first->descriptors,
              last.descriptors, descriptors_flat ? "flat" : "NOT flat");
  std::printf("heap in use %ld -> %ld KiB; resident before giving free pages back %ld -> %ld KiB\n",
              first->heap_kib, last.heap_kib, first->raw_rss_kib, last.raw_rss_kib);
  std::printf("resident memory %ld -> %ld KiB (%+.2f %%, allowed +-2 %%): %s\n", first->rss_kib,
              last.rss_kib,
              100.0 * static_cast<double>(last.rss_kib - first->rss_kib) /
                  static_cast<double>(first->rss_kib),
              memory_flat ? "flat" : "NOT flat");
  const bool flat = threads_flat && descriptors_flat && memory_flat && failures == 0;
  std::printf("soak verdict: %s\n", flat ? "FLAT" : "NOT FLAT");
  return flat ? 0 : 1;
}

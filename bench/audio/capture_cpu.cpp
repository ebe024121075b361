// Both captures streaming from the session's sound server for a while, drained every 20 ms as the
// feeders do: prints the process's CPU share and context switches a second, each as a figure
// beside its goal, and the rate at which samples arrived.
//   audio_capture_cpu [seconds]   (default 10; run under scripts/with-test-session)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/linux/platform_captures.hpp"
#include "diag/console.hpp"
#include "process_usage.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono;
  using namespace tavelo;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  diag::set_console_sink([](diag::Stream, std::string_view) {});  // the capture's own lines
  auto mic = audio::create_platform_mic_capture();
  auto system = audio::create_platform_system_capture();
  if (!mic || !system) {
    std::fprintf(stderr, "no capture: %s\n", mic ? "system audio" : mic.error().display().c_str());
    return 1;
  }
  mic->start();
  if (auto started = system->start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().display().c_str());
    return 1;
  }
  // Measured once both deliver (an idle null sink may take a moment to follow).
  const auto ready_by = steady_clock::now() + 20s;
  bool mic_ready = false, system_ready = false;
  while (!(mic_ready && system_ready) && steady_clock::now() < ready_by) {
    mic_ready = mic_ready || !mic->read_samples().value().empty();
    system_ready = system_ready || !system->read_samples().value().empty();
    std::this_thread::sleep_for(20ms);
  }
  const auto start = steady_clock::now();
  bench_audio::UsageWindow usage;
  usage.start();
  std::size_t mic_samples = 0, system_samples = 0;
  auto next = start;
  while (steady_clock::now() - start < duration<double>(seconds)) {
    next += 20ms;
    std::this_thread::sleep_until(next);
    mic_samples += mic->read_samples().value().size();
    system_samples += system->read_samples().value().size();
  }
  usage.stop();
  const double wall = usage.wall_seconds();
  (void)mic->stop();
  system->stop();
  std::printf("both captures for %.1f s: microphone %.0f samples/s, system audio %.0f samples/s\n",
              wall, mic_samples / wall, system_samples / wall);
  // The captures alone: a share of the whole path's budget of 2 %.
  bench_audio::figure("CPU of both real captures drained every 20 ms", usage.cpu_percent(),
                      "% of one core", "<", 1.0);
  // The microphone's device thread and reader, the system audio's stream thread, the drain.
  bench_audio::figure("context switches of both real captures drained every 20 ms",
                      usage.switches_per_second(), "/s", "<=", 200.0, 0);
  std::printf("  (%.0f switches/s where a thread waited; by thread: %s)\n",
              usage.voluntary_per_second(), usage.by_thread().c_str());
  return 0;
}

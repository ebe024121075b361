// Both captures streaming from the session's sound server for a while, drained every 20 ms as the
// feeders do: prints the process's CPU share and the rate at which samples arrived.
//   audio_capture_cpu [seconds]   (default 10; run under scripts/with-test-session)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "capture/linux/platform_captures.hpp"
#include "diag/console.hpp"

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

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
  const double cpu_start = cpu_seconds();
  std::size_t mic_samples = 0, system_samples = 0;
  auto next = start;
  while (steady_clock::now() - start < duration<double>(seconds)) {
    next += 20ms;
    std::this_thread::sleep_until(next);
    mic_samples += mic->read_samples().value().size();
    system_samples += system->read_samples().value().size();
  }
  const double wall = duration<double>(steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  (void)mic->stop();
  system->stop();
  std::printf(
      "both captures for %.1f s: CPU %.2f%% of one core; microphone %.0f samples/s, system audio "
      "%.0f samples/s\n",
      wall, 100.0 * cpu / wall, mic_samples / wall, system_samples / wall);
  return 0;
}

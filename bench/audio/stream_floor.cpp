// The floor under the live-transcription figures with the real captures: the least a program
// spends on this machine to carry both real sources to the network in blocks of 20 ms, through the
// interfaces the captures use, written the plainest way. One thread reads ALSA's default capture
// PCM (16 kHz, mono, 16-bit) a period of 20 ms at a time with blocking reads; another reads the
// monitor of the sound server's default sink through the pulse API's simple interface (32-bit
// float, 16 kHz, mono, fragments of 20 ms), also blocking; each sends every block as 16-bit
// samples on a TCP connection of its own to a child process on 127.0.0.1 that reads them. No
// ring, no tick, no WebSocket framing: what is left is the sound server's and the kernel's cost.
//
// Prints, as detail lines beside the figures of `stream_latency_bench --real`:
//   audio floor: bare capture and send of both real sources on <server> = <cpu> % of one core, ...
//   audio floor: one bare wake-up on a 20 ms timer = <us> us of CPU ...
//
//   stream_floor [seconds]   (default 20; run under scripts/with-test-session)

#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process_usage.hpp"
#include "session_audio.hpp"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kRate = 16000;
constexpr std::size_t kBlock = 320;  // 20 ms at 16 kHz

std::atomic<bool> stopping{false};

// Reads both connections until they close, in a child made before any thread.
[[noreturn]] void drain(int listener) {
  int connections[2] = {::accept(listener, nullptr, nullptr), ::accept(listener, nullptr, nullptr)};
  pollfd fds[2] = {{connections[0], POLLIN, 0}, {connections[1], POLLIN, 0}};
  char buffer[4096];
  int open = 2;
  while (open > 0 && ::poll(fds, 2, -1) > 0) {
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      if (::read(fd.fd, buffer, sizeof buffer) <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open;
      }
    }
  }
  std::_Exit(0);
}

int connect_to(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return -1;
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_block(int fd, const std::vector<std::int16_t>& block) {
  (void)::send(fd, block.data(), block.size() * sizeof(std::int16_t), MSG_NOSIGNAL);
}

void microphone(int fd, std::string& error) {
  snd_pcm_t* pcm = nullptr;
  if (int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0); rc < 0) {
    error = fmt::format("ALSA's default capture PCM: {}", snd_strerror(rc));
    return;
  }
  // Periods of 20 ms in a buffer of 200 ms, as the microphone capture asks.
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  unsigned buffer_time = 200000, period_time = 20000;
  int rc = snd_pcm_hw_params_any(pcm, hw);
  if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16);
  if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw, 1);
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0);
  if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr);
  if (rc >= 0) rc = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, nullptr);
  if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw);
  if (rc < 0) {
    error = fmt::format("ALSA's default capture PCM refused 16 kHz mono: {}", snd_strerror(rc));
    snd_pcm_close(pcm);
    return;
  }
  std::vector<std::int16_t> block(kBlock);
  while (!stopping.load()) {
    const snd_pcm_sframes_t frames = snd_pcm_readi(pcm, block.data(), kBlock);
    if (frames < 0) {
      if (snd_pcm_recover(pcm, static_cast<int>(frames), 1) < 0) {
        error = fmt::format("reading ALSA's default capture PCM: {}",
                            snd_strerror(static_cast<int>(frames)));
        break;
      }
      continue;
    }
    block.resize(static_cast<std::size_t>(frames));
    send_block(fd, block);
    block.resize(kBlock);
  }
  snd_pcm_close(pcm);
}

void system_audio(int fd, std::string& error) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kBlock * sizeof(float);
  int rc = 0;
  pa_simple* stream = pa_simple_new(nullptr, "Tavelo floor", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                    "system audio", &spec, nullptr, &attr, &rc);
  if (!stream) {
    error = fmt::format("the default sink's monitor: {}", pa_strerror(rc));
    return;
  }
  std::vector<float> samples(kBlock);
  std::vector<std::int16_t> block(kBlock);
  while (!stopping.load()) {
    if (pa_simple_read(stream, samples.data(), samples.size() * sizeof(float), &rc) < 0) {
      error = fmt::format("reading the default sink's monitor: {}", pa_strerror(rc));
      break;
    }
    std::transform(samples.begin(), samples.end(), block.begin(), [](float v) {
      return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    });
    send_block(fd, block);
  }
  pa_simple_free(stream);
}

// CPU time of this thread.
double thread_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 20.0;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 2) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("stream_floor: loopback listener");
    return 1;
  }
  const pid_t child = ::fork();  // before any thread exists
  if (child < 0) return 1;
  if (child == 0) drain(listener);
  ::close(listener);
  const int mic_fd = connect_to(address);
  const int system_fd = connect_to(address);
  if (mic_fd < 0 || system_fd < 0) {
    std::perror("stream_floor: loopback connection");
    return 1;
  }

  int status = 0;
  {
    SilencePlayers players;
    std::string mic_error, system_error;
    std::thread mic([&] { microphone(mic_fd, mic_error); });
    std::thread system([&] { system_audio(system_fd, system_error); });
    // Measured once both have settled, as the program's figure is.
    std::this_thread::sleep_for(2s);
    bench_audio::UsageWindow usage;
    usage.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    usage.stop();
    stopping.store(true);
    mic.join();  // the device's next period ends the read
    system.join();
    if (!mic_error.empty() || !system_error.empty()) {
      std::fprintf(stderr, "stream_floor: %s\n",
                   (mic_error.empty() ? system_error : mic_error).c_str());
      status = 1;
    } else {
      const char* server = std::getenv("TAVELO_TEST_SOUND_SERVER");
      std::printf(
          "audio floor: bare capture and send of both real sources on %s = %.2f %% of one core, %.0f "
          "switches/s (%.0f where a thread waited; load %s; by thread: %s)\n",
          server && *server ? server : "the session's server", usage.cpu_percent(),
          usage.switches_per_second(), usage.voluntary_per_second(),
          bench_audio::load_1min().c_str(), usage.by_thread(4).c_str());
    }
  }
  ::close(mic_fd);
  ::close(system_fd);
  ::waitpid(child, nullptr, 0);
  if (status != 0) return status;

  // What one wake-up costs here, whatever it does: a thread that sleeps to the next 20 ms and
  // nothing else.
  const double before = thread_seconds();
  constexpr int kWakes = 250;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kWakes; ++i) {
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  const double each = (thread_seconds() - before) / kWakes;
  std::printf(
      "audio floor: one bare wake-up on a 20 ms timer = %.1f us of CPU (%.2f %% of one core at 50 a "
      "second; load %s)\n",
      each * 1e6, each * 50 * 100, bench_audio::load_1min().c_str());
  return 0;
}

// The audio input layer on ALSA.
//
// Who blocks, and where callbacks run:
// - default_input_device() and supported_input_configs() open the PCM for a moment (through the
//   pulse plugin that means a round trip to the sound server) and close it again; they block the
//   calling thread (start-up or the capture thread) for that long.
// - build_input_stream() opens (non-blocking) and configures the PCM; play() starts it and a
//   reader thread of the stream's own. That thread waits in the PCM's descriptors (and nothing
//   else wakes it), reads one period without blocking and calls the data callback with it; the
//   error callback runs on the same thread. No lock of this layer is held while either runs.
// - Destroying the stream wakes the reader thread through a descriptor of its own, joins it and
//   closes the PCM, so no callback runs after the destructor returns.
// - ALSA's own messages go to log events through one error handler installed once per process.

#include "capture/linux/alsa_input.hpp"

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "diag/log.hpp"

namespace tavelo::audio {

namespace {

constexpr const char* kDefaultPcm = "default";
constexpr unsigned kPeriodMicros = 20000;   // 20 ms per block
constexpr unsigned kBufferMicros = 200000;  // room for 10 blocks before an overrun
constexpr int kWaitMillis = 100;

void log_alsa_message(const char* file, int line, const char* function, int err, const char* format,
                      ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  diag::log_info(
      "alsa", fmt::format("{}:{} ({}) {}{}{}", file ? file : "?", line, function ? function : "?",
                          text, err ? ": " : "", err ? snd_strerror(err) : ""));
}

void quiet_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&log_alsa_message); });
}

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

std::string alsa_text(int err) { return snd_strerror(err); }

std::expected<Pcm, std::string> open_capture(const std::string& name, int mode) {
  quiet_alsa();
  snd_pcm_t* raw = nullptr;
  if (int rc = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, mode); rc < 0)
    return std::unexpected(alsa_text(rc));
  return Pcm(raw);
}

std::expected<HwParams, std::string> any_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int rc = snd_pcm_hw_params_malloc(&raw); rc < 0) return std::unexpected(alsa_text(rc));
  HwParams params(raw);
  if (int rc = snd_pcm_hw_params_any(pcm, params.get()); rc < 0)
    return std::unexpected(alsa_text(rc));
  return params;
}

// The layer's formats in their order, with ALSA's native-endian counterparts. ALSA has no 64-bit
// integer formats, so I64 and U64 are never offered.
struct FormatPair {
  SampleFormat format;
  snd_pcm_format_t alsa;
};
constexpr FormatPair kFormats[] = {
    {SampleFormat::I8, SND_PCM_FORMAT_S8},     {SampleFormat::I16, SND_PCM_FORMAT_S16},
    {SampleFormat::I32, SND_PCM_FORMAT_S32},   {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::U16, SND_PCM_FORMAT_U16},   {SampleFormat::U32, SND_PCM_FORMAT_U32},
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT}, {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
};

std::optional<snd_pcm_format_t> alsa_format(SampleFormat format) {
  for (const auto& f : kFormats)
    if (f.format == format) return f.alsa;
  return std::nullopt;
}

class AlsaStream : public InputStream {
 public:
  AlsaStream(Pcm pcm, SampleFormat format, std::uint16_t channels, unsigned rate,
             snd_pcm_uframes_t period, DataCallback on_data, ErrorCallback on_error)
      : pcm_(std::move(pcm)),
        format_(format),
        channels_(channels),
        rate_(rate),
        period_(period),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~AlsaStream() override {
    stop_.store(true);
    wake_reader();
    if (reader_.joinable()) reader_.join();
    snd_pcm_drop(pcm_.get());
  }

  std::expected<void, std::string> play() override {
    if (reader_.joinable()) return {};
    if (!wake_)
      return std::unexpected(std::string("cannot create the reader's wake-up descriptor"));
    if (int rc = snd_pcm_start(pcm_.get()); rc < 0) return std::unexpected(alsa_text(rc));
    reader_ = std::thread([this] { read_loop(); });
    return {};
  }

 private:
  void wake_reader() {
    if (wake_) (void)::eventfd_write(wake_.get(), 1);
  }

  // The PCM is non-blocking: a read takes what is there. Between reads the thread waits in the
  // device's descriptors, beside the stream's own wake-up descriptor that its closing writes, so
  // it wakes for data or for the stop and for nothing else.
  void read_loop() {
    const std::size_t frame_bytes = format_size(format_) * channels_;
    // 8-byte units keep every format's values aligned.
    std::vector<std::uint64_t> storage((period_ * frame_bytes + 7) / 8);
    auto* buffer = reinterpret_cast<std::byte*>(storage.data());
    const int count = std::max(0, snd_pcm_poll_descriptors_count(pcm_.get()));
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    if (count > 0 && snd_pcm_poll_descriptors(pcm_.get(), fds.data(), count) < 0) fds.clear();
    fds.push_back(pollfd{wake_.get(), POLLIN, 0});  // last: the device's come first
    bool flowing = false;                           // the last look found a period to read
    snd_pcm_sframes_t short_of = -1;                // what the last look short of a period found
    while (!stop_.load()) {
      snd_pcm_sframes_t frames = snd_pcm_avail_update(pcm_.get());
      snd_pcm_uframes_t wanted = period_;
      if (frames >= 0 && static_cast<snd_pcm_uframes_t>(frames) < period_) {
        const snd_pcm_uframes_t missing = period_ - static_cast<snd_pcm_uframes_t>(frames);
        const bool stalled = frames > 0 && frames == std::exchange(short_of, frames);
        if (std::exchange(flowing, false)) {
          // While the device delivers, the rest of the next period is there after its time: one
          // wake-up a period, however many pieces the device hands over in it (the pulse plugin
          // wakes its poll for each).
          pause(time_of(missing));
          continue;
        }
        if (!stalled) {
          wait_for_period(fds, missing);
          continue;
        }
        // Nothing came for a period's time: what is there goes out now, so that the device's
        // poll, which the pulse plugin keeps readable while it holds anything, waits again.
        wanted = static_cast<snd_pcm_uframes_t>(frames);
      } else {
        flowing = true;
      }
      short_of = -1;
      if (frames > 0) frames = snd_pcm_readi(pcm_.get(), buffer, wanted);
      if (frames == -EAGAIN || frames == 0) continue;
      if (frames < 0) {
        on_error_(alsa_text(static_cast<int>(frames)));
        // An overrun or a suspend is recovered from; anything else (the device went away) pauses
        // the stream until it is closed.
        if (snd_pcm_recover(pcm_.get(), static_cast<int>(frames), 1) < 0 ||
            snd_pcm_start(pcm_.get()) < 0) {
          pollfd stop{wake_.get(), POLLIN, 0};
          while (!stop_.load()) (void)::poll(&stop, 1, -1);
          return;
        }
        continue;
      }
      on_data_(InputData{format_, {buffer, static_cast<std::size_t>(frames) * frame_bytes}});
    }
  }

  // How long the device takes for `frames`, at most kWaitMillis.
  std::chrono::microseconds time_of(snd_pcm_uframes_t frames) const {
    return std::min<std::chrono::microseconds>(
        std::chrono::microseconds(static_cast<long long>(frames) * 1000000 /
                                  static_cast<long long>(std::max(rate_, 1u))),
        std::chrono::milliseconds(kWaitMillis));
  }

  // Sleeps for `time` unless the stream closes first.
  void pause(std::chrono::microseconds time) {
    pollfd stop{wake_.get(), POLLIN, 0};
    const int millis = static_cast<int>((time.count() + 999) / 1000);
    (void)::poll(&stop, 1, std::max(millis, 1));
  }

  // Waits for the `missing` frames of a period. A device wakes the poll once a period is there.
  // The pulse plugin reports its descriptor readable as soon as it holds anything, and at the
  // start of a stream even when it holds nothing (until the sound server delivers, which an idle
  // sink's monitor does only every few seconds); polling again at once would spin a core, so a
  // readable PCM still short of a period costs the missing frames' time.
  void wait_for_period(std::vector<pollfd>& fds, snd_pcm_uframes_t missing) {
    const auto missing_time = time_of(missing);
    if (fds.size() == 1) {  // the device has no descriptors: only the time can tell
      pause(missing_time);
      return;
    }
    for (auto& fd : fds) fd.revents = 0;
    if (::poll(fds.data(), fds.size(), -1) <= 0 || fds.back().revents != 0) return;
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data(),
                                         static_cast<unsigned>(fds.size() - 1), &revents) < 0 ||
        (revents & (POLLERR | POLLNVAL)) != 0)
      return;  // the next avail_update reports the error
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
    if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < period_) pause(missing_time);
  }

  class Fd {
   public:
    Fd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Fd() {
      if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }

   private:
    int fd_;
  };

  Pcm pcm_;
  SampleFormat format_;
  std::uint16_t channels_;
  unsigned rate_;
  snd_pcm_uframes_t period_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<bool> stop_{false};
  Fd wake_;  // written once the stream closes
  std::thread reader_;
};

class AlsaDevice : public InputDevice {
 public:
  explicit AlsaDevice(std::string pcm_name) : pcm_name_(std::move(pcm_name)) {}

  std::expected<std::string, std::string> name() const override { return pcm_name_; }

  std::expected<std::vector<SupportedInputConfig>, std::string> supported_input_configs()
      const override {
    auto pcm = open_capture(pcm_name_, SND_PCM_NONBLOCK);
    if (!pcm) return std::unexpected(pcm.error());
    auto params = any_params(pcm->get());
    if (!params) return std::unexpected(params.error());
    snd_pcm_hw_params_t* hw = params->get();

    unsigned min_rate = 0, max_rate = 0, min_channels = 0, max_channels = 0;
    int dir = 0;
    if (int rc = snd_pcm_hw_params_get_rate_min(hw, &min_rate, &dir); rc < 0)
      return std::unexpected(alsa_text(rc));
    if (int rc = snd_pcm_hw_params_get_rate_max(hw, &max_rate, &dir); rc < 0)
      return std::unexpected(alsa_text(rc));
    if (int rc = snd_pcm_hw_params_get_channels_min(hw, &min_channels); rc < 0)
      return std::unexpected(alsa_text(rc));
    if (int rc = snd_pcm_hw_params_get_channels_max(hw, &max_channels); rc < 0)
      return std::unexpected(alsa_text(rc));
    std::optional<BufferSizeRange> buffer;
    snd_pcm_uframes_t min_buffer = 0, max_buffer = 0;
    if (snd_pcm_hw_params_get_buffer_size_min(hw, &min_buffer) >= 0 &&
        snd_pcm_hw_params_get_buffer_size_max(hw, &max_buffer) >= 0)
      buffer = BufferSizeRange{
          static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(min_buffer, UINT32_MAX)),
          static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(max_buffer, UINT32_MAX))};

    // A mono mix gains nothing from more than two channels, so the list stops there (a device
    // that needs more offers its smallest count).
    const unsigned last_channels = std::max(min_channels, std::min(max_channels, 2u));
    std::vector<SupportedInputConfig> configs;
    for (const auto& f : kFormats) {
      if (snd_pcm_hw_params_test_format(pcm->get(), hw, f.alsa) < 0) continue;
      for (unsigned c = min_channels; c <= last_channels; ++c) {
        if (snd_pcm_hw_params_test_channels(pcm->get(), hw, c) < 0) continue;
        configs.push_back(SupportedInputConfig{f.format, min_rate, max_rate,
                                               static_cast<std::uint16_t>(c), buffer});
      }
    }
    return configs;
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamConfig& config, SampleFormat format, DataCallback on_data,
      ErrorCallback on_error) override {
    auto native = alsa_format(format);
    if (!native)
      return std::unexpected(
          fmt::format("sample format {} is not offered by ALSA", format_name(format)));
    // Non-blocking: a device that another program took since the probe fails here at once
    // rather than holding the capture thread (and its stop) until it is free, and reads never
    // wait (the reader waits on the descriptors itself, with a time-out).
    auto pcm = open_capture(pcm_name_, SND_PCM_NONBLOCK);
    if (!pcm) return std::unexpected(pcm.error());
    auto params = any_params(pcm->get());
    if (!params) return std::unexpected(params.error());
    snd_pcm_t* p = pcm->get();
    snd_pcm_hw_params_t* hw = params->get();
    unsigned period_time = kPeriodMicros, buffer_time = kBufferMicros;
    int dir = 0;
    int rc = snd_pcm_hw_params_set_access(p, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(p, hw, *native);
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(p, hw, config.channels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(p, hw, config.sample_rate, 0);
    if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_time_near(p, hw, &buffer_time, &dir);
    if (rc >= 0) rc = snd_pcm_hw_params_set_period_time_near(p, hw, &period_time, &dir);
    if (rc >= 0) rc = snd_pcm_hw_params(p, hw);
    if (rc < 0) return std::unexpected(alsa_text(rc));
    snd_pcm_uframes_t period = 0;
    if (rc = snd_pcm_hw_params_get_period_size(hw, &period, &dir); rc < 0)
      return std::unexpected(alsa_text(rc));
    if (rc = snd_pcm_prepare(p); rc < 0) return std::unexpected(alsa_text(rc));
    return std::make_unique<AlsaStream>(std::move(*pcm), format, config.channels,
                                        config.sample_rate, std::max<snd_pcm_uframes_t>(period, 1),
                                        std::move(on_data), std::move(on_error));
  }

 private:
  std::string pcm_name_;
};

class AlsaHost : public InputHost {
 public:
  explicit AlsaHost(std::string pcm_name) : pcm_name_(std::move(pcm_name)) {}

  std::string id() const override { return "ALSA"; }

  std::unique_ptr<InputDevice> default_input_device() override {
    // Opened for a moment to learn whether it exists (no sound server behind the pulse plugin,
    // no card); nothing is kept open.
    auto pcm = open_capture(pcm_name_, SND_PCM_NONBLOCK);
    if (!pcm) {
      diag::log_info("alsa", fmt::format("default capture PCM unavailable: {}", pcm.error()));
      return nullptr;
    }
    return std::make_unique<AlsaDevice>(pcm_name_);
  }

 private:
  std::string pcm_name_;
};

}  // namespace

std::shared_ptr<InputHost> alsa_default_host() { return alsa_host(kDefaultPcm); }

std::shared_ptr<InputHost> alsa_host(std::string pcm_name) {
  return std::make_shared<AlsaHost>(std::move(pcm_name));
}

}  // namespace tavelo::audio

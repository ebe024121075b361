/*
 * Turns the input host's default device into 16 kHz mono 16-bit samples in a ring that
 * read_samples() drains. Each start() spawns a capture thread. That thread waits for the previous
 * run's thread to let go of the device, then run_audio_capture() picks a configuration and plays a
 * stream. The stream's callback mixes each block to mono, resamples it and pushes it without
 * blocking. stop() clears the run's flag, which wakes the thread to close its stream, then joins
 * it outside the lock. When the thread mutex is poisoned, a thread runs detached on the shared
 * active flag itself.
 */
#include "capture/mic_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "capture/float_to_i16.hpp"
#include "diag/console.hpp"
#include "diag/log.hpp"

namespace tavelo::audio {

namespace {

// Target for log events from stream errors and failed spawns; console lines go through line() and
// error_line() instead.
constexpr std::string_view kTarget = "mic_capture";
constexpr std::uint32_t kTargetRate = 16000;
// How often a capture thread that is waiting for the previous run to end checks its own stop flag,
// so a stop there is noticed within this time.
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

// Console output with the component prefix; error_line() does the same on the error stream.
template <typename... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  diag::out("[mic_capture] " + fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error_line(fmt::format_string<Args...> format, Args&&... args) {
  diag::err("[mic_capture] " + fmt::format(format, std::forward<Args>(args)...));
}

// Calls frame on each whole frame of interleaved samples and collects one sample per frame. A
// trailing partial frame is dropped (5 samples at 2 channels give 2 outputs), and zero channels
// give an empty result.
template <typename T, typename Frame>
std::vector<std::int16_t> mix_frames(std::span<const T> data, std::uint16_t channels, Frame frame) {
  std::vector<std::int16_t> out;
  if (channels == 0) return out;
  const std::size_t frames = data.size() / channels;
  out.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f)
    out.push_back(frame(data.subspan(f * channels, channels)));
  return out;
}

// Runs on the device's callback thread: resamples a mono block to 16 kHz and writes it to the
// ring; T only names the source format.
template <typename T>
void process_block(std::vector<std::int16_t> mono, PoisonableMutex<RingProducer>& producer,
                   std::uint32_t sample_rate) {
  std::vector<std::int16_t> samples = resample_to_16k(std::move(mono), sample_rate);
  // The device's thread must never wait: a busy (or poisoned) writing end costs the block.
  auto guard = producer.try_lock();
  if (!guard) return;
  push_samples(**guard, samples);
}

// The formats the data callback has a mix-down for; run_audio_capture() refuses any other before
// it builds a stream.
bool convertible(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U16:
    case SampleFormat::F32:
    case SampleFormat::F64:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Centres each byte on 128, averages the frame with truncating division and scales by 256: stereo
// 200 and 100 give (72 - 28) / 2 = 22, then 5632.
std::vector<std::int16_t> mix_down_u8(std::span<const std::uint8_t> data, std::uint16_t channels) {
  return mix_frames(data, channels, [channels](std::span<const std::uint8_t> frame) {
    std::int32_t sum = 0;
    for (auto x : frame) sum += static_cast<std::int32_t>(x) - 128;
    return static_cast<std::int16_t>(sum / channels * 256);
  });
}

// Averages in 32 bits, so two channels at -32768 give -65536 / 2 = -32768 with no wrap.
std::vector<std::int16_t> mix_down_i16(std::span<const std::int16_t> data, std::uint16_t channels) {
  // A mono block already is the output, so it is copied as it stands.
  if (channels == 1) return {data.begin(), data.end()};
  return mix_frames(data, channels, [channels](std::span<const std::int16_t> frame) {
    std::int32_t sum = 0;
    for (auto x : frame) sum += x;
    return static_cast<std::int16_t>(sum / channels);
  });
}

// Sums in 64 bits, which no channel count can overflow; a frame averaging 0x7FFF0000 becomes
// 32767.
std::vector<std::int16_t> mix_down_i32(std::span<const std::int32_t> data, std::uint16_t channels) {
  return mix_frames(data, channels, [channels](std::span<const std::int32_t> frame) {
    std::int64_t sum = 0;
    for (auto x : frame) sum += x;
    // The top 16 bits of the average, sign kept.
    return static_cast<std::int16_t>((sum / channels) >> 16);
  });
}

// Centres on 32768 before averaging: 65535 maps to 32767 and 0 maps to -32768.
std::vector<std::int16_t> mix_down_u16(std::span<const std::uint16_t> data,
                                       std::uint16_t channels) {
  return mix_frames(data, channels, [channels](std::span<const std::uint16_t> frame) {
    std::int32_t sum = 0;
    for (auto x : frame) sum += static_cast<std::int32_t>(x) - 32768;
    return static_cast<std::int16_t>(sum / channels);
  });
}

// Averages in float and leaves range and rounding to float_to_i16.
std::vector<std::int16_t> mix_down_f32(std::span<const float> data, std::uint16_t channels) {
  return mix_frames(data, channels, [channels](std::span<const float> frame) {
    float sum = 0.0f;
    for (auto x : frame) sum += x;
    return float_to_i16(sum / static_cast<float>(channels));
  });
}

// The same as mix_down_f32, with a double sum and average.
std::vector<std::int16_t> mix_down_f64(std::span<const double> data, std::uint16_t channels) {
  return mix_frames(data, channels, [channels](std::span<const double> frame) {
    double sum = 0.0;
    for (auto x : frame) sum += x;
    return float_to_i16(sum / static_cast<double>(channels));
  });
}

// Each output sample takes the input sample at or below position i * rate / 16000, so samples are
// dropped going down and repeated going up. At 48000 Hz, 480 samples give 160 outputs from indices
// 0, 3, 6 and so on; at 8000 Hz each sample appears twice.
std::vector<std::int16_t> resample_to_16k(std::vector<std::int16_t> samples,
                                          std::uint32_t sample_rate) {
  if (sample_rate == kTargetRate) return samples;
  // A rate of 0 describes no signal; it would divide by zero below.
  if (sample_rate == 0) return {};
  const double ratio = static_cast<double>(sample_rate) / kTargetRate;
  // Truncated: 100 samples at 44100 Hz give 100 / 2.75625 = 36.28, so 36 outputs.
  const auto length = static_cast<std::size_t>(static_cast<double>(samples.size()) / ratio);
  std::vector<std::int16_t> out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto j = static_cast<std::size_t>(static_cast<double>(i) * ratio);
    // Keeps j inside the input whatever the rounding of the product.
    if (j < samples.size()) out.push_back(samples[j]);
  }
  return out;
}

// Each process_audio_* mixes a block of its format down to mono and hands it to process_block().
void process_audio_u8(std::span<const std::uint8_t> data, PoisonableMutex<RingProducer>& producer,
                      std::uint32_t sample_rate, std::uint16_t channels) {
  process_block<std::uint8_t>(mix_down_u8(data, channels), producer, sample_rate);
}
void process_audio_i16(std::span<const std::int16_t> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels) {
  process_block<std::int16_t>(mix_down_i16(data, channels), producer, sample_rate);
}
void process_audio_i32(std::span<const std::int32_t> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels) {
  process_block<std::int32_t>(mix_down_i32(data, channels), producer, sample_rate);
}
void process_audio_u16(std::span<const std::uint16_t> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels) {
  process_block<std::uint16_t>(mix_down_u16(data, channels), producer, sample_rate);
}
void process_audio_f32(std::span<const float> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels) {
  process_block<float>(mix_down_f32(data, channels), producer, sample_rate);
}
void process_audio_f64(std::span<const double> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels) {
  process_block<double>(mix_down_f64(data, channels), producer, sample_rate);
}

// Scores each configuration by format_score of its format, plus 1000 when its rate range includes
// 16 kHz. It keeps the first entry with the highest score, so ties go to the earlier one. It
// returns nothing when the list is empty or no score exceeds -1.
std::optional<ChosenConfig> choose_input_config(std::span<const SupportedInputConfig> configs) {
  std::optional<ChosenConfig> chosen;
  int best = -1;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    const bool has_16k = c.min_sample_rate <= kTargetRate && c.max_sample_rate >= kTargetRate;
    const int score = format_score(c.format) + (has_16k ? 1000 : 0);
    if (score > best) {
      best = score;
      const std::uint32_t rate =
          has_16k ? kTargetRate : std::max(std::min(c.max_sample_rate, 48000u), c.min_sample_rate);
      chosen = ChosenConfig{i, c, rate};
    }
  }
  return chosen;
}

// Runs on a capture thread from device lookup to stream close. It returns only once running is
// cleared, or at once with an error when a setup step fails.
std::expected<void, AudioError> run_audio_capture(std::shared_ptr<InputHost> host,
                                                  std::shared_ptr<std::atomic<bool>> running,
                                                  SharedRingProducer producer) {
  line("run_audio_capture starting...");
  // The device is looked up afresh on each run, so it follows the host's current default.
  auto device = host->default_input_device();
  if (!device) return std::unexpected(AudioError::capture("No input device available"));
  line("Device: {}", device->name().value_or("Unknown"));

  auto configs = device->supported_input_configs();
  if (!configs)
    return std::unexpected(
        AudioError::capture(fmt::format("Failed to get configs: {}", configs.error())));
  line("Available configs:");
  for (const auto& c : *configs)
    line("  {} {} Hz - {} Hz, {} ch", format_name(c.format), c.min_sample_rate, c.max_sample_rate,
         c.channels);

  auto chosen = choose_input_config(*configs);
  if (!chosen) return std::unexpected(AudioError::capture("No suitable audio config"));
  // This rate may differ from 16 kHz; the callback resamples with it.
  const std::uint32_t rate = chosen->sample_rate;
  const std::uint16_t channels = chosen->config.channels;
  const SampleFormat format = chosen->config.format;
  line("Selected config: {}", describe_config(chosen->config, rate));
  line("Audio config: {} Hz, {} channels, {}", rate, channels, format_name(format));

  // Checked after the choice is logged, so the console shows which format was refused.
  if (!convertible(format))
    return std::unexpected(
        AudioError::capture(fmt::format("Unsupported sample format: {}", format_name(format))));

  // The callback holds its own copies of the flag, the ring's writing end, and the chosen rate and
  // channel count. It switches on each block's own format but mixes and resamples with the chosen
  // channels and rate.
  DataCallback on_data = [running, producer, rate, channels](const InputData& data) {
    // A block that comes while the stream closes after a stop is not this capture's any more.
    if (!running->load()) return;
    switch (data.format) {
      case SampleFormat::U8:
        process_audio_u8(data.as<std::uint8_t>(), *producer, rate, channels);
        break;
      case SampleFormat::I16:
        process_audio_i16(data.as<std::int16_t>(), *producer, rate, channels);
        break;
      case SampleFormat::I32:
        process_audio_i32(data.as<std::int32_t>(), *producer, rate, channels);
        break;
      case SampleFormat::U16:
        process_audio_u16(data.as<std::uint16_t>(), *producer, rate, channels);
        break;
      case SampleFormat::F32:
        process_audio_f32(data.as<float>(), *producer, rate, channels);
        break;
      case SampleFormat::F64:
        process_audio_f64(data.as<double>(), *producer, rate, channels);
        break;
      default:
        break;
    }
  };
  // Stream errors are only logged; the thread keeps waiting for a stop.
  ErrorCallback on_error = [](const std::string& text) {
    diag::log_error(kTarget, fmt::format("Audio stream error: {}", text));
  };

  // Asks the device for the chosen channel count and rate in the chosen format.
  auto stream = device->build_input_stream(StreamConfig{channels, rate}, format, std::move(on_data),
                                           std::move(on_error));
  if (!stream)
    return std::unexpected(
        AudioError::capture(fmt::format("Failed to build stream: {}", stream.error())));
  if (auto played = (*stream)->play(); !played)
    return std::unexpected(
        AudioError::capture(fmt::format("Failed to start stream: {}", played.error())));

  // Asleep until a stop clears the flag (and wakes this thread): nothing to do meanwhile.
  while (running->load()) running->wait(true);
  // Closing the stream releases the device; no callback runs after this.
  stream->reset();
  return {};
}

// The ring is made once per capture and outlives every run: producer_ is shared with each capture
// thread, while consumer_ stays with read_samples().
MicCapture::MicCapture(std::shared_ptr<InputHost> host, std::string device_name)
    : host_(std::move(host)),
      device_name_(std::move(device_name)),
      active_(std::make_shared<std::atomic<bool>>(false)),
      capture_thread_(std::make_unique<PoisonableMutex<Runs>>()) {
  auto [producer, consumer] = make_sample_ring(kRingCapacity);
  producer_ = std::make_shared<PoisonableMutex<RingProducer>>(std::move(producer));
  consumer_ = std::make_unique<LockedRingConsumer>(std::move(consumer));
}

// Fails only when the host has no default input device; the device name is kept for log lines
// alone.
std::expected<MicCapture, AudioError> MicCapture::create(std::shared_ptr<InputHost> host) {
  line("Initializing audio capture...");
  line("Got default host: {}", host->id());
  auto device = host->default_input_device();
  if (!device) return std::unexpected(AudioError::capture("No input device available"));
  std::string name = device->name().value_or("Unknown");
  line("Selected input device: {}", name);
  // The device is not kept: the capture thread looks up the default again when it starts.
  return MicCapture(std::move(host), std::move(name));
}

MicCapture::~MicCapture() {
  if (!capture_thread_) return;  // moved from
  // Stops the current run and joins its thread; a detached thread is only reached through active_,
  // which end_current_run() clears.
  if (auto run = end_current_run(); run && run->thread.joinable()) run->thread.join();
}

namespace {

// The capture thread: waits for the thread before it to let go of the device (it was told to
// stop, and ends once its stream is closed), unless it is told to stop itself meanwhile, which
// it looks at every poll period.
void capture_thread_body(std::shared_ptr<InputHost> host,
                         std::shared_ptr<std::atomic<bool>> running, SharedRingProducer producer,
                         std::shared_future<void> previous, std::promise<void> ended) {
  line("Audio thread started");
  // Without a previous run there is nothing to wait for.
  bool free = !previous.valid();
  // If a stop comes before the previous thread ends, this run never opens the device and ends at
  // once.
  while (!free && running->load())
    free = previous.wait_for(kPollPeriod) == std::future_status::ready;
  if (free) {
    std::expected<void, AudioError> result;
    // Exceptions derived from std::exception become the same logged error as a failed result, so
    // the body still reaches set_value.
    try {
      result = run_audio_capture(host, running, producer);
    } catch (const std::exception& e) {
      result = std::unexpected(AudioError::capture(e.what()));
    }
    if (!result) error_line("Audio capture error: {}", result.error());
  }
  line("Audio thread ended");
  // Reached on each of the body's normal paths; it lets the next run's thread take the device.
  ended.set_value();
}

}  // namespace

// A start while already active only logs.
void MicCapture::start() const {
  line("start() called");
  if (spawn_capture_thread()) line("Microphone capture started: {}", device_name_);
}

// Holds the thread mutex throughout, so a stop cannot slip between the activity check and the
// recording of the new run.
bool MicCapture::spawn_capture_thread() const {
  auto guard = capture_thread_->lock();
  // With the mutex held, the flag is only read; without it, exchange() claims the flag in one
  // step, so two starts cannot both pass.
  if (guard ? active_->load() : active_->exchange(true)) {
    line("Already active, skipping");
    return false;
  }
  active_->store(true);
  line("Spawning audio capture thread for device: {}", device_name_);

  // With the thread mutex poisoned the thread cannot be kept, so it runs unattended on the
  // capture's own flag, which every stop clears.
  auto running = guard ? std::make_shared<std::atomic<bool>>(true) : active_;
  // The next run waits on this future to learn that this thread has let go of the device.
  std::promise<void> ended;
  std::shared_future<void> ended_future = ended.get_future().share();
  // A poisoned mutex gives no previous run to wait for, so the new thread goes ahead at once.
  std::shared_future<void> previous = guard ? (*guard)->last_ended : std::shared_future<void>();
  std::thread thread;
  try {
    thread = std::thread(capture_thread_body, host_, running, producer_, std::move(previous),
                         std::move(ended));
  } catch (const std::system_error& e) {
    // No thread, so nothing will ever record: leave the capture startable again.
    active_->store(false);
    diag::log_error(kTarget, fmt::format("Failed to spawn audio capture thread: {}", e.what()));
    return false;
  }
  if (!guard) {
    // Nobody can join it; it ends once a stop clears active_.
    thread.detach();
    return true;
  }
  (*guard)->current = Run{std::move(running), std::move(thread)};
  (*guard)->last_ended = std::move(ended_future);
  return true;
}

// Clears the capture's flag and the current run's own flag, waking a thread parked in
// run_audio_capture() on either one. It returns the run for joining, or nothing when none is
// recorded or the mutex is poisoned.
std::optional<MicCapture::Run> MicCapture::end_current_run() const {
  auto guard = capture_thread_->lock();
  active_->store(false);
  active_->notify_all();  // an unattended thread runs on `active` itself
  if (!guard) return std::nullopt;
  std::optional<Run> run = std::exchange((*guard)->current, std::nullopt);
  if (run) {
    run->running->store(false);
    run->running->notify_all();
  }
  return run;
}

std::expected<void, AudioError> MicCapture::stop() const {
  // The thread wakes on its cleared flag, closes the stream and ends; it is waited for with no
  // lock held, so a start meanwhile goes ahead (its thread waits for this one
  // to let go of the device).
  if (auto run = end_current_run(); run && run->thread.joinable()) run->thread.join();
  // Logged and successful even when no capture was running.
  diag::log_info(kTarget, "Microphone capture stopped");
  return {};
}

// Drains everything the ring holds; a poisoned consumer lock is reported as a capture error.
std::expected<std::vector<std::int16_t>, AudioError> MicCapture::read_samples() const {
  auto guard = consumer_->lock();
  if (!guard)
    return std::unexpected(AudioError::capture(fmt::format("Lock error: {}", guard.error())));
  return (*guard)->pop_all();
}

// True from a start until a stop or a failed spawn; a run that ends on a capture error leaves it
// set.
bool MicCapture::is_active() const { return active_->load(); }

}  // namespace tavelo::audio

#include "capture/sck_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "diag/log.hpp"

namespace tavelo::audio {

namespace {

constexpr std::string_view kLogTarget = "sck_capture";

// The buffer's data as 32-bit little-endian floats; a trailing group of fewer than 4 bytes is
// ignored.
std::vector<float> read_floats(const AudioBuffer& buffer) {
  std::vector<float> out;
  if (buffer.data == nullptr || buffer.data_byte_size < 4) return out;
  const std::size_t count = buffer.data_byte_size / 4;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::byte* p = buffer.data + i * 4;
    const std::uint32_t bits =
        std::to_integer<std::uint32_t>(p[0]) | (std::to_integer<std::uint32_t>(p[1]) << 8) |
        (std::to_integer<std::uint32_t>(p[2]) << 16) | (std::to_integer<std::uint32_t>(p[3]) << 24);
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

}  // namespace

std::vector<float> mono_from_buffer_list(const AudioBufferList& list) {
  const auto& buffers = list.buffers;
  if (buffers.empty()) return {};
  if (buffers.size() == 1) {
    std::vector<float> floats = read_floats(buffers.front());
    const std::uint32_t channels = buffers.front().number_channels;
    if (channels <= 1) return floats;
    std::vector<float> out;
    const std::size_t frames = floats.size() / channels;
    out.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < channels; ++c) sum += floats[f * channels + c];
      out.push_back(sum / static_cast<float>(channels));
    }
    return out;
  }
  // One buffer per channel: the first sets the length; a shorter buffer adds nothing past its end
  // but still counts in the divisor.
  std::vector<std::vector<float>> planes;
  planes.reserve(buffers.size());
  for (const auto& b : buffers) planes.push_back(read_floats(b));
  const std::size_t length = planes.front().size();
  std::vector<float> out;
  out.reserve(length);
  for (std::size_t k = 0; k < length; ++k) {
    float sum = 0.0f;
    for (const auto& plane : planes)
      if (k < plane.size()) sum += plane[k];
    out.push_back(sum / static_cast<float>(planes.size()));
  }
  return out;
}

SCKAudioHandler::SCKAudioHandler(SharedRingProducer producer,
                                 std::shared_ptr<std::atomic<bool>> active)
    : producer_(std::move(producer)), active_(std::move(active)) {}

void SCKAudioHandler::did_output_sample_buffer(const SampleBuffer& buffer, OutputKind kind) {
  if (kind != OutputKind::Audio || !active_->load()) return;
  if (!buffer.audio_buffer_list) return;
  // The delivery thread never waits: a busy (or poisoned) writing end costs the buffer.
  auto guard = producer_->try_lock();
  if (!guard) return;
  const std::vector<float> mono = mono_from_buffer_list(*buffer.audio_buffer_list);
  std::vector<std::int16_t> samples;
  samples.reserve(mono.size());
  for (float v : mono) samples.push_back(float_to_i16(v));
  push_samples(**guard, samples);
}

SCKSystemAudioCapture::SCKSystemAudioCapture(std::shared_ptr<SystemAudioSource> source)
    : source_(std::move(source)),
      active_(std::make_shared<std::atomic<bool>>(false)),
      stream_(std::make_unique<PoisonableMutex<Running>>()),
      starting_(std::make_unique<std::mutex>()) {
  auto [producer, consumer] = make_sample_ring(kRingCapacity);
  producer_ = std::make_shared<PoisonableMutex<RingProducer>>(std::move(producer));
  consumer_ = std::make_unique<LockedRingConsumer>(std::move(consumer));
}

std::expected<SCKSystemAudioCapture, AudioError> SCKSystemAudioCapture::create(
    std::shared_ptr<SystemAudioSource> source) {
  diag::log_info(kLogTarget, "Initializing ScreenCaptureKit system audio capture");
  // Nothing of the sound server is touched here; it is asked only when the stream starts.
  return SCKSystemAudioCapture(std::move(source));
}

SCKSystemAudioCapture::~SCKSystemAudioCapture() {
  if (!stream_) return;  // moved from
  active_->store(false);
  if (auto guard = stream_->lock()) (*guard)->stream.reset();
}

std::expected<void, AudioError> SCKSystemAudioCapture::start() const {
  if (active_->load()) return {};
  std::lock_guard one_start(*starting_);
  // The start this one waited for may have started the stream.
  if (active_->load()) return {};
  std::uint64_t stops_before = 0;
  if (auto guard = stream_->lock()) stops_before = (*guard)->stops;

  auto content = source_->shareable_content();
  if (!content)
    return std::unexpected(AudioError::capture(fmt::format(
        "Failed to get shareable content (screen recording permission may be denied): {}",
        content.error())));
  if (content->displays.empty()) return std::unexpected(AudioError::capture("No display found"));
  const Display display = content->displays.front();
  diag::log_info(kLogTarget, fmt::format("SCK: Using display {}x{} (id: {})", display.width,
                                      display.height, display.display_id));

  const ContentFilter filter{display, {}};
  StreamConfiguration config;
  config.width = 2;
  config.height = 2;
  config.captures_audio = true;
  config.sample_rate = 16000;
  config.channel_count = 1;
  config.excludes_current_process_audio = true;

  StreamErrorHandler on_error = [](const std::string& text) {
    diag::log_error(kLogTarget, fmt::format("ScreenCaptureKit stream error: {}", text));
  };
  auto handler = std::make_shared<SCKAudioHandler>(producer_, active_);
  std::unique_ptr<SystemAudioStream> stream =
      source_->create_stream(filter, config, std::move(on_error), std::move(handler));
  if (!stream)
    return std::unexpected(
        AudioError::capture("Failed to start SCK capture: no stream was created"));

  if (auto started = stream->start_capture(); !started) {
    stream.reset();  // released with its handler
    return std::unexpected(
        AudioError::capture(fmt::format("Failed to start SCK capture: {}", started.error())));
  }
  // Buffers delivered before this point find the flag clear and are ignored.
  bool stopped_meanwhile = false;
  if (auto guard = stream_->lock()) {
    stopped_meanwhile = (*guard)->stops != stops_before;
    if (!stopped_meanwhile) {
      active_->store(true);
      (*guard)->stream = std::move(stream);
    }
  } else {
    // With a poisoned mutex the stream is not kept: it is released when `stream` goes out of
    // scope.
    active_->store(true);
  }
  if (stopped_meanwhile) {
    // A stop came while the server answered: it wins, and the new stream goes again.
    (void)stream->stop_capture();
    return {};
  }
  diag::log_info(kLogTarget, "ScreenCaptureKit system audio capture started (16kHz mono)");
  return {};
}

void SCKSystemAudioCapture::stop() const {
  std::unique_ptr<SystemAudioStream> stream;
  if (auto guard = stream_->lock()) {
    active_->store(false);
    ++(*guard)->stops;
    stream = std::exchange((*guard)->stream, nullptr);
  } else {
    active_->store(false);
  }
  // Stopped outside the lock: the server's answer holds up no start's last step.
  if (stream) {
    (void)stream->stop_capture();  // a failure is ignored: the stream is released all the same
    stream.reset();
  }
  diag::log_info(kLogTarget, "ScreenCaptureKit system audio capture stopped");
}

std::expected<std::vector<std::int16_t>, AudioError> SCKSystemAudioCapture::read_samples() const {
  auto guard = consumer_->lock();
  if (!guard)
    return std::unexpected(AudioError::capture(fmt::format("Lock error: {}", guard.error())));
  return (*guard)->pop_all();
}

bool SCKSystemAudioCapture::is_active() const { return active_->load(); }

}  // namespace tavelo::audio

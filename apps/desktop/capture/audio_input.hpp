#pragma once
// The audio input layer that the microphone capture is written against: a host, its default input
// device, the device's supported configurations, and an input stream that hands recorded blocks
// to a data callback. The ALSA layer (alsa_input.hpp) implements it on Linux; tests put a fake in
// its place. Failures carry the layer's own error text.
//
// Threads: the host and device calls may block briefly (they may talk to the sound server) and
// are made from the capture thread or start-up. The data and error callbacks run on a thread of
// the stream's own, one call at a time, and must not block; no lock of the layer is held while
// they run. Destroying a stream waits until no callback runs any more.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::audio {

// Sample formats in the layer's order.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view format_name(SampleFormat format);
// The preference used when choosing a configuration (F32 100 ... U8 10).
int format_score(SampleFormat format);
// Bytes per sample.
std::size_t format_size(SampleFormat format);

// The buffer sizes (in frames) a device accepts; unknown when the layer cannot tell.
struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// One supported input configuration: a format, a channel count and a range of rates.
struct SupportedInputConfig {
  SampleFormat format;
  std::uint32_t min_sample_rate;
  std::uint32_t max_sample_rate;
  std::uint16_t channels;
  std::optional<BufferSizeRange> buffer_size;
  bool operator==(const SupportedInputConfig&) const = default;
};

// The layer's text form of a configuration opened at `sample_rate`, e.g.
// "1 ch, 16000 Hz, buffer 32-65536 frames, F32".
std::string describe_config(const SupportedInputConfig& config, std::uint32_t sample_rate);

// What a stream is opened with; the buffer size is the layer's default.
struct StreamConfig {
  std::uint16_t channels;
  std::uint32_t sample_rate;
  bool operator==(const StreamConfig&) const = default;
};

// One recorded block: interleaved values of the stream's format, native byte order.
struct InputData {
  SampleFormat format;
  std::span<const std::byte> bytes;

  // The values as T (T must match the format's size; the layer aligns its buffers).
  template <typename T>
  std::span<const T> as() const {
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }
};

using DataCallback = std::function<void(const InputData&)>;
using ErrorCallback = std::function<void(const std::string&)>;

class InputStream {
 public:
  virtual ~InputStream() = default;  // closes the stream: no callback runs once it returns
  // Starts delivering blocks.
  virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  // In the layer's order.
  virtual std::expected<std::vector<SupportedInputConfig>, std::string> supported_input_configs()
      const = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
      const StreamConfig& config, SampleFormat format, DataCallback on_data,
      ErrorCallback on_error) = 0;
};

class InputHost {
 public:
  virtual ~InputHost() = default;
  // The host's identifier ("ALSA").
  virtual std::string id() const = 0;
  // The current default input device, or none.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

}  // namespace tavelo::audio

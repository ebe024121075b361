#pragma once
// The system-audio stream layer that the system-audio capture is written against, in the shape of
// a screen-capture framework: shareable content with its displays, a content filter, a stream
// configuration, and a stream that hands sample buffers (each carrying an audio buffer list) to an
// output handler. The PulseAudio layer (pulse_monitor.hpp) implements it on the default sink's
// monitor; tests put a fake in its place. Failures carry the sound server's own error text.
//
// Threads: shareable_content, create_stream, start_capture and stop_capture block the calling
// thread until the server answers. The output handler and the error handler run on the layer's
// delivery thread, one call at a time, and must not block; the layer may hold its own lock while
// they run, so they must not call back into the stream. After stop_capture returns, or the stream
// is destroyed, no handler runs any more.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::audio {

struct Display {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t display_id = 0;
};

struct ShareableContent {
  std::vector<Display> displays;
};

struct ContentFilter {
  Display display;
  std::vector<std::uint32_t> excluded_windows;
};

struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool captures_audio = false;
  std::uint32_t sample_rate = 0;
  std::uint32_t channel_count = 0;
  bool excludes_current_process_audio = false;
};

// One buffer of an audio buffer list: its channel count, its size in bytes and its data (32-bit
// little-endian floats; the data may be missing).
struct AudioBuffer {
  std::uint32_t number_channels = 0;
  std::uint32_t data_byte_size = 0;
  const std::byte* data = nullptr;
};

// One buffer holds every channel interleaved; two or more hold one channel each.
struct AudioBufferList {
  std::vector<AudioBuffer> buffers;
};

struct SampleBuffer {
  std::optional<AudioBufferList> audio_buffer_list;  // none for a buffer without audio
};

enum class OutputKind { Screen, Audio, Microphone };

// The stream's output handler.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void did_output_sample_buffer(const SampleBuffer& buffer, OutputKind kind) = 0;
};

// Called when the stream stops because of an error, with the error's text.
using StreamErrorHandler = std::function<void(const std::string&)>;

class SystemAudioStream {
 public:
  virtual ~SystemAudioStream() = default;  // releases the stream (stopping it if needed)
  virtual std::expected<void, std::string> start_capture() = 0;
  virtual std::expected<void, std::string> stop_capture() = 0;
};

class SystemAudioSource {
 public:
  virtual ~SystemAudioSource() = default;
  virtual std::expected<ShareableContent, std::string> shareable_content() = 0;
  // The stream delivers audio buffers to `audio_output` and its errors to `on_error`.
  virtual std::unique_ptr<SystemAudioStream> create_stream(
      const ContentFilter& filter, const StreamConfiguration& config, StreamErrorHandler on_error,
      std::shared_ptr<StreamOutput> audio_output) = 0;
};

}  // namespace tavelo::audio

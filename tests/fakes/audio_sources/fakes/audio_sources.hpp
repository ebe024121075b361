#pragma once
// Stand-ins for the two audio layers, so tests build a real MicCapture and SCKSystemAudioCapture
// that deliver known samples without ALSA or PulseAudio. A test either drives the callbacks itself
// (deliver, on the test's thread, as the device's thread would) or gives a sample vector that a
// started stream plays in real time on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio_input.hpp"
#include "capture/system_audio_stream.hpp"

namespace tavelo::testing {

// Values to play, in one format, delivered in blocks of `block_frames` frames at the stream's
// rate. Played once; with `loop`, again and again until the stream closes.
struct Playback {
  audio::SampleFormat format = audio::SampleFormat::I16;
  std::vector<std::byte> bytes;
  std::size_t block_frames = 320;
  bool loop = false;

  static Playback i16(std::span<const std::int16_t> values, std::size_t block_frames = 320,
                      bool loop = false);
  static Playback f32(std::span<const float> values, std::size_t block_frames = 320,
                      bool loop = false);
};

// One stream built on the fake device, as the test sees it.
class FakeStreamControl {
 public:
  audio::StreamConfig config() const { return config_; }
  audio::SampleFormat format() const { return format_; }
  bool playing() const;
  bool closed() const;
  // Calls the data callback once with these values (interleaved, the stream's format) on the
  // caller's thread. False (and no call) unless the stream plays and is open.
  bool deliver_bytes(std::span<const std::byte> bytes);
  template <typename T>
  bool deliver(std::span<const T> values) {
    return deliver_bytes(std::as_bytes(values));
  }
  template <typename T>
  bool deliver(const std::vector<T>& values) {
    return deliver(std::span<const T>(values));
  }
  // Calls the error callback with the text.
  void report_error(const std::string& text);
  // Waits until the playback (if any) has delivered everything; false on time-out.
  bool wait_played(std::chrono::milliseconds timeout) const;
  // While held, closing the stream waits (the stream stays open and deliveries still reach the
  // data callback), as a device that takes its time to close would.
  void hold_close();
  void release_close();
  // Waits until the capture has begun to close the stream; false on time-out.
  bool wait_close_begun(std::chrono::milliseconds timeout) const;

  // Made by FakeInputDevice for each stream it builds. With a room clock the stream plays the
  // room (see FakeInputDevice::Settings::room).
  FakeStreamControl(audio::StreamConfig config, audio::SampleFormat format,
                    audio::DataCallback on_data, audio::ErrorCallback on_error,
                    std::optional<std::chrono::steady_clock::time_point> room = std::nullopt);
  ~FakeStreamControl();

 private:
  friend class FakeInputStream;
  void start_playback(std::optional<Playback> playback);
  void play_room();
  void close();

  audio::StreamConfig config_;
  audio::SampleFormat format_;
  audio::DataCallback on_data_;
  audio::ErrorCallback on_error_;
  mutable std::mutex mutex_;  // one callback at a time; guards the flags below
  mutable std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> room_;
  bool playing_ = false;
  bool closed_ = false;
  bool played_ = false;
  bool close_held_ = false;
  bool close_begun_ = false;
  std::thread player_;
};

// The frames of a room (FakeInputDevice::Settings::room) as its streams deliver them: frame n
// carries the value n, wrapped to 16 bits.
inline constexpr std::size_t kRoomBlockFrames = 320;

// A device whose answers the test sets; every built stream is recorded.
class FakeInputDevice : public audio::InputDevice {
 public:
  struct Settings {
    std::expected<std::string, std::string> name = std::string("Fake Microphone");
    std::expected<std::vector<audio::SupportedInputConfig>, std::string> configs =
        std::vector<audio::SupportedInputConfig>{};
    std::optional<std::string> build_error;  // build_input_stream fails with it
    std::optional<std::string> play_error;   // play fails with it
    std::optional<Playback> playback;        // played by each stream once it plays
    // A live room in place of a playback (I16 mono 16 kHz): every playing stream delivers the
    // same 20 ms blocks of the device's one clock, so two streams open at once put each block
    // into a capture twice.
    bool room = false;
  };

  explicit FakeInputDevice(Settings settings);

  std::expected<std::string, std::string> name() const override;
  std::expected<std::vector<audio::SupportedInputConfig>, std::string> supported_input_configs()
      const override;
  std::expected<std::unique_ptr<audio::InputStream>, std::string> build_input_stream(
      const audio::StreamConfig& config, audio::SampleFormat format, audio::DataCallback on_data,
      audio::ErrorCallback on_error) override;

  // The most recently built stream, waiting for one to be built (none on time-out).
  std::shared_ptr<FakeStreamControl> wait_for_stream(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the most recently built stream plays (none on time-out).
  std::shared_ptr<FakeStreamControl> wait_for_playing_stream(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t streams_built() const;
  // Streams built and not yet closed.
  std::size_t open_streams() const;

 private:
  Settings settings_;
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeStreamControl>> streams_;
};

// A host whose default input device is the one given (none when null); it can be swapped.
class FakeInputHost : public audio::InputHost {
 public:
  explicit FakeInputHost(std::shared_ptr<FakeInputDevice> device, std::string id = "FakeHost");
  std::string id() const override { return id_; }
  std::unique_ptr<audio::InputDevice> default_input_device() override;
  void set_device(std::shared_ptr<FakeInputDevice> device);
  std::shared_ptr<FakeInputDevice> device() const;

 private:
  std::string id_;
  mutable std::mutex mutex_;
  std::shared_ptr<FakeInputDevice> device_;
};

// A microphone of one I16 mono 16 kHz configuration: the capture's ring receives exactly
// `samples` (in real time, 20 ms blocks) once started. Without samples, the test drives it.
std::shared_ptr<FakeInputHost> fake_microphone_host(std::vector<std::int16_t> samples = {},
                                                    bool loop = false);

// One system-audio stream created on the fake source, as the test sees it.
class FakeSystemStream {
 public:
  audio::ContentFilter filter() const { return filter_; }
  audio::StreamConfiguration configuration() const { return config_; }
  bool started() const;
  bool stopped() const;   // stop_capture was called
  bool released() const;  // the capture let go of the stream
  // Hands a sample buffer to the output handler on the caller's thread (whatever the stream's
  // state, as a late buffer of the framework would arrive).
  void deliver(const audio::SampleBuffer& buffer,
               audio::OutputKind kind = audio::OutputKind::Audio);
  // One interleaved buffer of these floats with the given channel count.
  void deliver_floats(std::span<const float> values, std::uint32_t channels = 1);
  // Calls the stream's error handler.
  void fail(const std::string& text);
  bool wait_played(std::chrono::milliseconds timeout) const;

  // Made by FakeSystemAudioSource for each stream it creates.
  ~FakeSystemStream();
  FakeSystemStream(audio::ContentFilter filter, audio::StreamConfiguration config,
                   audio::StreamErrorHandler on_error, std::shared_ptr<audio::StreamOutput> output);

 private:
  friend class FakeSystemAudioStreamHandle;
  void start(std::optional<Playback> playback);
  void stop();
  void release();

  audio::ContentFilter filter_;
  audio::StreamConfiguration config_;
  audio::StreamErrorHandler on_error_;
  std::shared_ptr<audio::StreamOutput> output_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool started_ = false;
  bool stopped_ = false;
  bool released_ = false;
  bool played_ = false;
  std::thread player_;
};

// A system-audio source whose answers the test sets; every stream is recorded.
class FakeSystemAudioSource : public audio::SystemAudioSource {
 public:
  struct Settings {
    Settings();  // out of line: GCC 12 sees the content's default as uninitialised when inlined
    std::expected<audio::ShareableContent, std::string> content;
    std::optional<std::string> start_error;  // start_capture fails with it
    std::optional<std::string> stop_error;   // stop_capture fails with it
    std::optional<Playback> playback;        // F32 mono, played once a stream starts
  };

  FakeSystemAudioSource();
  explicit FakeSystemAudioSource(Settings settings);
  void set_settings(Settings settings);

  std::expected<audio::ShareableContent, std::string> shareable_content() override;
  std::unique_ptr<audio::SystemAudioStream> create_stream(
      const audio::ContentFilter& filter, const audio::StreamConfiguration& config,
      audio::StreamErrorHandler on_error,
      std::shared_ptr<audio::StreamOutput> audio_output) override;

  std::size_t content_requests() const;
  std::size_t streams_created() const;
  // Streams started and not yet released: each is recording the monitor.
  std::size_t recording_streams() const;
  std::shared_ptr<FakeSystemStream> wait_for_stream(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // While held, start_capture waits (as a sound server slow to answer would).
  void hold_starts();
  void release_starts();
  // Waits until a start_capture is waiting in the hold; false on time-out.
  bool wait_start_held(std::chrono::milliseconds timeout) const;

  struct StartGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::size_t waiting = 0;
    void pass();
  };

 private:
  std::shared_ptr<StartGate> gate_ = std::make_shared<StartGate>();
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Settings settings_;
  std::size_t content_requests_ = 0;
  std::vector<std::shared_ptr<FakeSystemStream>> streams_;
};

// A source whose started stream plays `samples` (16 kHz mono floats) in real time, 20 ms buffers.
std::shared_ptr<FakeSystemAudioSource> fake_system_audio_source(std::vector<float> samples = {},
                                                                bool loop = false);

}  // namespace tavelo::testing

#pragma once
// The system-audio capture: what the computer plays (the other side of a meeting), taken from the
// system-audio stream layer at 16 kHz mono and appended to a ring of 30 s as signed 16-bit
// samples. It prints nothing; its progress goes to structured log events (target "sck_capture").

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/error.hpp"
#include "capture/float_to_i16.hpp"
#include "capture/sample_ring.hpp"
#include "capture/system_audio_stream.hpp"

namespace tavelo::audio {

// A buffer list as mono values: one interleaved buffer averaged per frame, or one buffer per
// channel averaged per index (the first buffer sets the length).
std::vector<float> mono_from_buffer_list(const AudioBufferList& list);

// The stream's audio output handler: converts each buffer and appends it to the ring.
class SCKAudioHandler : public StreamOutput {
 public:
  SCKAudioHandler(SharedRingProducer producer, std::shared_ptr<std::atomic<bool>> active);
  // Never waits: a buffer that finds the writing end busy is dropped.
  void did_output_sample_buffer(const SampleBuffer& buffer, OutputKind kind) override;

 private:
  SharedRingProducer producer_;
  std::shared_ptr<std::atomic<bool>> active_;
};

class SCKSystemAudioCapture {
 public:
  static constexpr std::string_view kDeviceName = "ScreenCaptureKit System Audio";

  // Makes the empty ring; touches no sound server. Never fails.
  static std::expected<SCKSystemAudioCapture, AudioError> create(
      std::shared_ptr<SystemAudioSource> source);

  SCKSystemAudioCapture(SCKSystemAudioCapture&&) noexcept = default;
  SCKSystemAudioCapture& operator=(SCKSystemAudioCapture&&) noexcept = delete;
  ~SCKSystemAudioCapture();

  // Opens and starts the stream unless already active; blocks until the server answers. A start
  // that finds another under way waits for it (one stream for both); a stop that comes while the
  // server answers wins, and the new stream is released.
  std::expected<void, AudioError> start() const;
  // Clears the flag and stops and releases the stream, if any. Never waits for a start.
  void stop() const;
  std::expected<std::vector<std::int16_t>, AudioError> read_samples() const;
  bool is_active() const;
  std::string device_name() const { return std::string(kDeviceName); }

 private:
  explicit SCKSystemAudioCapture(std::shared_ptr<SystemAudioSource> source);

  struct Running {
    std::unique_ptr<SystemAudioStream> stream;
    std::uint64_t stops = 0;  // how many stops there have been; a start that sees it change lost
  };

  std::shared_ptr<SystemAudioSource> source_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::unique_ptr<LockedRingConsumer> consumer_;
  SharedRingProducer producer_;
  // `active` is set with the stream stored, and cleared with it taken, under this mutex.
  std::unique_ptr<PoisonableMutex<Running>> stream_;
  // One start at a time talks to the server; stop never takes it.
  std::unique_ptr<std::mutex> starting_;
};

}  // namespace tavelo::audio

#pragma once
// The microphone capture: records the default input device on a thread of its own, mixes every
// block down to one channel of signed 16-bit samples at 16 kHz and appends them to a ring of 30 s
// that its users drain. Every console line begins with "[mic_capture] ".

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio_input.hpp"
#include "capture/error.hpp"
#include "capture/sample_ring.hpp"

namespace tavelo::audio {

// Mixing down: one signed 16-bit sample per whole frame of `channels` interleaved values; a
// trailing partial frame is ignored.
std::vector<std::int16_t> mix_down_u8(std::span<const std::uint8_t> data, std::uint16_t channels);
std::vector<std::int16_t> mix_down_i16(std::span<const std::int16_t> data, std::uint16_t channels);
std::vector<std::int16_t> mix_down_i32(std::span<const std::int32_t> data, std::uint16_t channels);
std::vector<std::int16_t> mix_down_u16(std::span<const std::uint16_t> data, std::uint16_t channels);
std::vector<std::int16_t> mix_down_f32(std::span<const float> data, std::uint16_t channels);
std::vector<std::int16_t> mix_down_f64(std::span<const double> data, std::uint16_t channels);

// Brings samples to 16000 Hz by picking the nearest lower source index (no filtering).
std::vector<std::int16_t> resample_to_16k(std::vector<std::int16_t> samples,
                                          std::uint32_t sample_rate);

// One recorded block into the ring: mixed down, brought to 16 kHz, then appended if the writing
// end can be had without waiting (otherwise the whole block is dropped).
void process_audio_u8(std::span<const std::uint8_t> data, PoisonableMutex<RingProducer>& producer,
                      std::uint32_t sample_rate, std::uint16_t channels);
void process_audio_i16(std::span<const std::int16_t> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels);
void process_audio_i32(std::span<const std::int32_t> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels);
void process_audio_u16(std::span<const std::uint16_t> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels);
void process_audio_f32(std::span<const float> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels);
void process_audio_f64(std::span<const double> data, PoisonableMutex<RingProducer>& producer,
                       std::uint32_t sample_rate, std::uint16_t channels);

// The configuration chosen among a device's ranges, and the rate to open it at.
struct ChosenConfig {
  std::size_t index;  // into the list given
  SupportedInputConfig config;
  std::uint32_t sample_rate;
};

// Highest score wins (format score, plus 1000 for a range that includes 16 kHz); the earliest
// among equals. Formats that cannot be converted are not passed over. None for an empty list.
std::optional<ChosenConfig> choose_input_config(std::span<const SupportedInputConfig> configs);

// The capture thread's body: opens the current default input device and records into `producer`
// until `running` (the thread's own flag) is cleared.
std::expected<void, AudioError> run_audio_capture(std::shared_ptr<InputHost> host,
                                                  std::shared_ptr<std::atomic<bool>> running,
                                                  SharedRingProducer producer);

class MicCapture {
 public:
  // Finds the default input device and makes the empty ring; opens nothing.
  static std::expected<MicCapture, AudioError> create(std::shared_ptr<InputHost> host);

  MicCapture(MicCapture&&) noexcept = default;
  MicCapture& operator=(MicCapture&&) noexcept = delete;
  // Stops a running capture thread and waits for it (the program never destroys its capture).
  ~MicCapture();

  // Starts the capture thread unless already active; returns before the stream is open and never
  // waits for a capture thread. Of concurrent starts one starts the thread.
  void start() const;
  // Clears the flag, tells the current capture thread to stop and waits for it (holding nothing
  // a start needs). Never fails.
  std::expected<void, AudioError> stop() const;
  // Every sample waiting in the ring, oldest first; Capture("Lock error: ...") when the reading
  // end is poisoned.
  std::expected<std::vector<std::int16_t>, AudioError> read_samples() const;
  bool is_active() const;
  const std::string& device_name() const { return device_name_; }

 private:
  MicCapture(std::shared_ptr<InputHost> host, std::string device_name);

  // One started capture thread and the flag that tells it, and it alone, to stop: a thread that
  // a stop has told to end never runs on because a later start set `active` again.
  struct Run {
    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
  };
  struct Runs {
    std::optional<Run> current;
    // When the most recent thread ended; a new thread opens the device only after that.
    std::shared_future<void> last_ended;
  };
  // Under the thread mutex: checks and sets `active` and starts and keeps the thread. False when
  // already active or no thread could be made.
  bool spawn_capture_thread() const;
  // Takes the current run out and tells it to stop, with `active` cleared in the same step.
  std::optional<Run> end_current_run() const;

  std::shared_ptr<InputHost> host_;
  std::string device_name_;
  std::shared_ptr<std::atomic<bool>> active_;
  std::unique_ptr<LockedRingConsumer> consumer_;
  SharedRingProducer producer_;
  // `active` changes only under this mutex together with the run, so a start and a stop are
  // each one step; nobody waits for a thread while holding it.
  std::unique_ptr<PoisonableMutex<Runs>> capture_thread_;
};

}  // namespace tavelo::audio

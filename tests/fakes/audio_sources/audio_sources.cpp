/*
 * Fakes for the two capture layers: a microphone device that builds streams and a system-audio
 * source that creates them, each recording every stream in a shared list so the test can find and
 * drive it. The capture owns a thin stream object (FakeInputStream or
 * FakeSystemAudioStreamHandle); starting it hands the settings' playback to the shared control,
 * which plays it on its own thread, and destroying it closes or releases the control. Each
 * control's mutex guards its flags and is held across every callback, so deliveries from the test
 * thread and from the player thread never overlap. Waits use condition variables notified after
 * each flag change, and closing joins the player thread before returning.
 */
#include "fakes/audio_sources.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavelo::testing {

namespace {

// Copies the values' bytes in host order; the size check keeps memcpy from being given the null
// pointer an empty vector may return.
template <typename T>
std::vector<std::byte> to_bytes(std::span<const T> values) {
  std::vector<std::byte> bytes(values.size_bytes());
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Plays `bytes` in blocks of `block_bytes`, one every `period`, until done or `stop` says so.
// `deliver` is called with each block; the schedule is absolute so the rate does not drift.
template <typename Deliver, typename Stop>
void play_blocks(const Playback& playback, std::size_t block_bytes,
                 std::chrono::steady_clock::duration period, Deliver deliver, Stop stop) {
  // Each block is due one period after the previous due time, not after the previous wake-up, so a
  // late wake-up does not delay the later blocks. With a 20 ms period, blocks go out at 0, 20, 40
  // ms from the start.
  auto next = std::chrono::steady_clock::now();
  do {
    // With empty bytes this loop never runs, and the emptiness test in the outer condition keeps a
    // looping empty playback from spinning.
    for (std::size_t offset = 0; offset < playback.bytes.size(); offset += block_bytes) {
      if (stop()) return;
      // The last block may be short: 1000 bytes in blocks of 640 go out as 640 and then 360.
      const std::size_t n = std::min(block_bytes, playback.bytes.size() - offset);
      deliver(std::span<const std::byte>(playback.bytes.data() + offset, n));
      next += period;
      // The first block is delivered at once; the sleep comes after each block, including the
      // last.
      std::this_thread::sleep_until(next);
    }
  } while (playback.loop && !playback.bytes.empty() && !stop());
}

}  // namespace

Playback Playback::i16(std::span<const std::int16_t> values, std::size_t block_frames, bool loop) {
  return Playback{audio::SampleFormat::I16, to_bytes(values), block_frames, loop};
}

Playback Playback::f32(std::span<const float> values, std::size_t block_frames, bool loop) {
  return Playback{audio::SampleFormat::F32, to_bytes(values), block_frames, loop};
}

// ---- the input layer ----

FakeStreamControl::FakeStreamControl(audio::StreamConfig config, audio::SampleFormat format,
                                     audio::DataCallback on_data, audio::ErrorCallback on_error,
                                     std::optional<std::chrono::steady_clock::time_point> room)
    : config_(config),
      format_(format),
      on_data_(std::move(on_data)),
      on_error_(std::move(on_error)),
      room_(room) {}

// True only after start_playback and before close completes.
bool FakeStreamControl::playing() const {
  std::lock_guard lock(mutex_);
  return playing_ && !closed_;
}

bool FakeStreamControl::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The callback runs under the mutex, so close cannot mark the stream closed while a delivery is in
// progress. The callback must not call back into this control, because std::mutex is not
// recursive.
bool FakeStreamControl::deliver_bytes(std::span<const std::byte> bytes) {
  std::lock_guard lock(mutex_);
  if (!playing_ || closed_) return false;
  on_data_(audio::InputData{format_, bytes});
  return true;
}

// Errors reported after close are dropped.
void FakeStreamControl::report_error(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!closed_) on_error_(text);
}

// Before start_playback, played_ is false, so this times out on a stream that never plays.
bool FakeStreamControl::wait_played(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return played_; });
}

void FakeStreamControl::hold_close() {
  std::lock_guard lock(mutex_);
  close_held_ = true;
}

// The flag is cleared under the lock and then announced, so a close waiting in wait() re-checks
// and proceeds.
void FakeStreamControl::release_close() {
  {
    std::lock_guard lock(mutex_);
    close_held_ = false;
  }
  changed_.notify_all();
}

bool FakeStreamControl::wait_close_begun(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return close_begun_; });
}

// Every stream of one device shares the epoch, so streams playing at once deliver identical blocks
// at the same moments.
void FakeStreamControl::play_room() {
  // Block k of the room's clock is heard from epoch + k periods on, by every stream alike.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(kRoomBlockFrames) / 16000.0));
  // 320 frames at 16000 Hz give a 20 ms period.
  const auto epoch = *room_;
  std::vector<std::int16_t> block(kRoomBlockFrames);
  for (;;) {
    // Integer division gives the number of boundaries already passed, so k is the next one: at 45
    // ms elapsed, 45/20 = 2 and k = 3, a wake at 60 ms. If a wake-up comes more than a period
    // late, the blocks in between are skipped.
    const auto k = (std::chrono::steady_clock::now() - epoch) / period + 1;
    std::this_thread::sleep_until(epoch + k * period);
    if (closed()) return;
    // Block 3 carries 960 to 1279; the cast through uint16 wraps values past 65535 back to 0.
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(static_cast<std::size_t>(k) * kRoomBlockFrames + i));
    // Returns false and delivers nothing once the stream is not playing or is closed.
    deliver(block);
  }
}

// Without a playback, played_ is true at once, so wait_played returns immediately. A room takes
// precedence over any playback.
void FakeStreamControl::start_playback(std::optional<Playback> playback) {
  {
    std::lock_guard lock(mutex_);
    playing_ = true;
    played_ = !playback.has_value();
  }
  changed_.notify_all();
  if (room_) {
    player_ = std::thread([this] { play_room(); });
    return;
  }
  if (!playback) return;
  // On a mismatch no thread starts and played_ stays false, so wait_played times out.
  if (playback->format != format_) {
    // A playback the stream cannot carry is a mistake in the test: report it where it shows.
    report_error("fake playback format does not match the stream's");
    return;
  }
  const std::size_t frame_bytes = audio::format_size(format_) * config_.channels;
  // A block_frames of 0 gives one-frame blocks and a zero period, which play back to back without
  // pause. With 320 frames at 16000 Hz the period is 20 ms.
  const std::size_t block_bytes = std::max<std::size_t>(1, playback->block_frames) * frame_bytes;
  const auto period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
          static_cast<double>(playback->block_frames) / config_.sample_rate));
  // The thread captures this; close joins it, and the destructor calls close, so the thread never
  // outlives the control.
  player_ = std::thread([this, playback = std::move(*playback), block_bytes, period] {
    play_blocks(
        playback, block_bytes, period,
        [this](std::span<const std::byte> block) { deliver_bytes(block); },
        [this] { return closed(); });
    {
      std::lock_guard lock(mutex_);
      played_ = true;
    }
    changed_.notify_all();
  });
}

FakeStreamControl::~FakeStreamControl() { close(); }

// Called by both the capture's stream object and this destructor; the second call finds the hold
// released and the thread already joined.
void FakeStreamControl::close() {
  {
    std::unique_lock lock(mutex_);
    // close_begun_ is set and announced before the wait, so wait_close_begun succeeds even while
    // the close is held.
    close_begun_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !close_held_; });
    closed_ = true;
  }
  changed_.notify_all();
  // Joined after the lock is released, because the player thread needs the mutex for closed() and
  // for delivering.
  if (player_.joinable()) player_.join();
}

// The stream object the capture owns; closing it is what the capture's destruction of the stream
// means to the test.
class FakeInputStream : public audio::InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeStreamControl> control, std::optional<std::string> play_error,
                  std::optional<Playback> playback)
      : control_(std::move(control)),
        play_error_(std::move(play_error)),
        playback_(std::move(playback)) {}
  // The device keeps its own shared_ptr, so the test can still inspect the control after the
  // capture destroys this object.
  ~FakeInputStream() override { control_->close(); }

  // A play error leaves the stream not playing. The playback is moved out by the first successful
  // play, so a later call passes none.
  std::expected<void, std::string> play() override {
    if (play_error_) return std::unexpected(*play_error_);
    control_->start_playback(std::move(playback_));
    playback_.reset();
    return {};
  }

 private:
  std::shared_ptr<FakeStreamControl> control_;
  std::optional<std::string> play_error_;
  std::optional<Playback> playback_;
};

FakeInputDevice::FakeInputDevice(Settings settings) : settings_(std::move(settings)) {}

std::expected<std::string, std::string> FakeInputDevice::name() const { return settings_.name; }

std::expected<std::vector<audio::SupportedInputConfig>, std::string>
FakeInputDevice::supported_input_configs() const {
  return settings_.configs;
}

std::expected<std::unique_ptr<audio::InputStream>, std::string> FakeInputDevice::build_input_stream(
    const audio::StreamConfig& config, audio::SampleFormat format, audio::DataCallback on_data,
    audio::ErrorCallback on_error) {
  // A build error records no stream.
  if (settings_.build_error) return std::unexpected(*settings_.build_error);
  // All room streams share the device's epoch_, which is fixed when the device is constructed.
  auto control = std::make_shared<FakeStreamControl>(
      config, format, std::move(on_data), std::move(on_error),
      settings_.room ? std::optional(epoch_) : std::nullopt);
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(control);
  }
  changed_.notify_all();
  return std::make_unique<FakeInputStream>(control, settings_.play_error, settings_.playback);
}

std::shared_ptr<FakeStreamControl> FakeInputDevice::wait_for_stream(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once if any stream exists; it gives the latest stream, not necessarily one built
  // after the call.
  if (!changed_.wait_for(lock, timeout, [this] { return !streams_.empty(); })) return nullptr;
  return streams_.back();
}

// Polls every 5 ms because playing_ is announced on the control's condition variable, not the
// device's. Each pass re-reads the latest stream, so a newer build replaces the one being watched.
std::shared_ptr<FakeStreamControl> FakeInputDevice::wait_for_playing_stream(
    std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<FakeStreamControl> stream;
    {
      std::lock_guard lock(mutex_);
      if (!streams_.empty()) stream = streams_.back();
    }
    if (stream && stream->playing()) return stream;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t FakeInputDevice::streams_built() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

// Takes the device lock and then each stream's lock, in that order.
std::size_t FakeInputDevice::open_streams() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(), [](const auto& s) { return !s->closed(); }));
}

namespace {
// Hands the capture a device object of its own that answers for the shared fake.
class DeviceHandle : public audio::InputDevice {
 public:
  // Gives the capture a unique_ptr it can destroy without destroying the shared fake the test
  // holds.
  explicit DeviceHandle(std::shared_ptr<FakeInputDevice> device) : device_(std::move(device)) {}
  std::expected<std::string, std::string> name() const override { return device_->name(); }
  std::expected<std::vector<audio::SupportedInputConfig>, std::string> supported_input_configs()
      const override {
    return device_->supported_input_configs();
  }
  std::expected<std::unique_ptr<audio::InputStream>, std::string> build_input_stream(
      const audio::StreamConfig& config, audio::SampleFormat format, audio::DataCallback on_data,
      audio::ErrorCallback on_error) override {
    return device_->build_input_stream(config, format, std::move(on_data), std::move(on_error));
  }

 private:
  std::shared_ptr<FakeInputDevice> device_;
};
}  // namespace

FakeInputHost::FakeInputHost(std::shared_ptr<FakeInputDevice> device, std::string id)
    : id_(std::move(id)), device_(std::move(device)) {}

// Each call wraps the current device. After set_device, only later calls see the new one; handles
// already handed out keep the old device.
std::unique_ptr<audio::InputDevice> FakeInputHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!device_) return nullptr;
  return std::make_unique<DeviceHandle>(device_);
}

void FakeInputHost::set_device(std::shared_ptr<FakeInputDevice> device) {
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
}

std::shared_ptr<FakeInputDevice> FakeInputHost::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

std::shared_ptr<FakeInputHost> fake_microphone_host(std::vector<std::int16_t> samples, bool loop) {
  FakeInputDevice::Settings settings;
  // One I16 configuration with rates from 16000 to 16000, one channel and a buffer size range of
  // 160 to 16000.
  settings.configs = std::vector<audio::SupportedInputConfig>{
      {audio::SampleFormat::I16, 16000, 16000, 1, audio::BufferSizeRange{160, 16000}}};
  // 320 frames at 16 kHz make 20 ms blocks. With no samples there is no playback, so the test
  // delivers itself.
  if (!samples.empty()) settings.playback = Playback::i16(samples, 320, loop);
  return std::make_shared<FakeInputHost>(std::make_shared<FakeInputDevice>(std::move(settings)));
}

// ---- the system-audio layer ----

FakeSystemStream::FakeSystemStream(audio::ContentFilter filter, audio::StreamConfiguration config,
                                   audio::StreamErrorHandler on_error,
                                   std::shared_ptr<audio::StreamOutput> output)
    : filter_(std::move(filter)),
      config_(config),
      on_error_(std::move(on_error)),
      output_(std::move(output)) {}

bool FakeSystemStream::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}
bool FakeSystemStream::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}
bool FakeSystemStream::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

// Does not check the stream's state. The lock serialises deliveries with fail and with the player
// thread.
void FakeSystemStream::deliver(const audio::SampleBuffer& buffer, audio::OutputKind kind) {
  std::lock_guard lock(mutex_);
  output_->did_output_sample_buffer(buffer, kind);
}

void FakeSystemStream::deliver_floats(std::span<const float> values, std::uint32_t channels) {
  // The buffer points into this vector, which lives only until the function returns.
  std::vector<std::byte> bytes = to_bytes(values);  // the host is little-endian, as the data is
  audio::SampleBuffer buffer;
  buffer.audio_buffer_list = audio::AudioBufferList{
      {audio::AudioBuffer{channels, static_cast<std::uint32_t>(bytes.size()), bytes.data()}}};
  deliver(buffer, audio::OutputKind::Audio);
}

void FakeSystemStream::fail(const std::string& text) {
  std::lock_guard lock(mutex_);
  on_error_(text);
}

bool FakeSystemStream::wait_played(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return played_; });
}

void FakeSystemStream::start(std::optional<Playback> playback) {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    played_ = !playback.has_value();
  }
  changed_.notify_all();
  if (!playback) return;
  // One float per frame, with the rate fixed at 16 kHz whatever the configuration says: 320 frames
  // make 1280 bytes every 20 ms.
  const std::size_t block_bytes = std::max<std::size_t>(1, playback->block_frames) * sizeof(float);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(playback->block_frames) / 16000.0));
  player_ = std::thread([this, playback = std::move(*playback), block_bytes, period] {
    play_blocks(
        playback, block_bytes, period,
        [this](std::span<const std::byte> block) {
          audio::SampleBuffer buffer;
          buffer.audio_buffer_list = audio::AudioBufferList{
              {audio::AudioBuffer{1, static_cast<std::uint32_t>(block.size()), block.data()}}};
          deliver(buffer, audio::OutputKind::Audio);
        },
        [this] {
          std::lock_guard lock(mutex_);
          return stopped_ || released_;
        });
    {
      std::lock_guard lock(mutex_);
      played_ = true;
    }
    changed_.notify_all();
  });
}

void FakeSystemStream::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // The join can wait up to one period, while the thread finishes its current sleep.
  if (player_.joinable()) player_.join();
}

FakeSystemStream::~FakeSystemStream() { release(); }

// Called by both the handle's destructor and this destructor. The join runs outside the lock,
// since the thread's stop check needs the lock.
void FakeSystemStream::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  if (player_.joinable()) player_.join();
  changed_.notify_all();
}

// The stream object the capture owns.
class FakeSystemAudioStreamHandle : public audio::SystemAudioStream {
 public:
  FakeSystemAudioStreamHandle(std::shared_ptr<FakeSystemStream> stream,
                              std::shared_ptr<FakeSystemAudioSource::StartGate> gate,
                              std::optional<std::string> start_error,
                              std::optional<std::string> stop_error,
                              std::optional<Playback> playback)
      : stream_(std::move(stream)),
        gate_(std::move(gate)),
        start_error_(std::move(start_error)),
        stop_error_(std::move(stop_error)),
        playback_(std::move(playback)) {}
  ~FakeSystemAudioStreamHandle() override { stream_->release(); }

  std::expected<void, std::string> start_capture() override {
    // The gate is passed before the error check, so a start that is about to fail is still held
    // and counted.
    gate_->pass();
    if (start_error_) return std::unexpected(*start_error_);
    stream_->start(std::move(playback_));
    playback_.reset();
    return {};
  }
  std::expected<void, std::string> stop_capture() override {
    stream_->stop();
    if (stop_error_) return std::unexpected(*stop_error_);
    return {};
  }

 private:
  std::shared_ptr<FakeSystemStream> stream_;
  std::shared_ptr<FakeSystemAudioSource::StartGate> gate_;
  std::optional<std::string> start_error_;
  std::optional<std::string> stop_error_;
  std::optional<Playback> playback_;
};

FakeSystemAudioSource::Settings::Settings()
    : content(audio::ShareableContent{{audio::Display{1920, 1080, 1}}}) {}

FakeSystemAudioSource::FakeSystemAudioSource() : FakeSystemAudioSource(Settings{}) {}
FakeSystemAudioSource::FakeSystemAudioSource(Settings settings) : settings_(std::move(settings)) {}

void FakeSystemAudioSource::set_settings(Settings settings) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(settings);
}

std::expected<audio::ShareableContent, std::string> FakeSystemAudioSource::shareable_content() {
  std::lock_guard lock(mutex_);
  ++content_requests_;
  return settings_.content;
}

std::unique_ptr<audio::SystemAudioStream> FakeSystemAudioSource::create_stream(
    const audio::ContentFilter& filter, const audio::StreamConfiguration& config,
    audio::StreamErrorHandler on_error, std::shared_ptr<audio::StreamOutput> audio_output) {
  auto stream = std::make_shared<FakeSystemStream>(filter, config, std::move(on_error),
                                                   std::move(audio_output));
  // The settings are copied under the lock, so set_settings affects only streams created later.
  // All handles share the one gate.
  Settings settings;
  {
    std::lock_guard lock(mutex_);
    streams_.push_back(stream);
    settings = settings_;
  }
  changed_.notify_all();
  return std::make_unique<FakeSystemAudioStreamHandle>(stream, gate_, settings.start_error,
                                                       settings.stop_error, settings.playback);
}

std::size_t FakeSystemAudioSource::content_requests() const {
  std::lock_guard lock(mutex_);
  return content_requests_;
}

std::size_t FakeSystemAudioSource::streams_created() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::size_t FakeSystemAudioSource::recording_streams() const {
  std::lock_guard lock(mutex_);
  // A stopped stream still counts until the capture releases it.
  return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [](const auto& s) {
    return s->started() && !s->released();
  }));
}

void FakeSystemAudioSource::StartGate::pass() {
  std::unique_lock lock(mutex);
  // waiting is raised and announced before blocking, so wait_start_held sees the caller even while
  // the gate is held. When the gate is not held, the wait returns at once.
  ++waiting;
  changed.notify_all();
  changed.wait(lock, [this] { return !held; });
  --waiting;
}

void FakeSystemAudioSource::hold_starts() {
  std::lock_guard lock(gate_->mutex);
  gate_->held = true;
}

void FakeSystemAudioSource::release_starts() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->held = false;
  }
  gate_->changed.notify_all();
}

bool FakeSystemAudioSource::wait_start_held(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(gate_->mutex);
  return gate_->changed.wait_for(lock, timeout, [this] { return gate_->waiting > 0; });
}

std::shared_ptr<FakeSystemStream> FakeSystemAudioSource::wait_for_stream(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !streams_.empty(); })) return nullptr;
  return streams_.back();
}

std::shared_ptr<FakeSystemAudioSource> fake_system_audio_source(std::vector<float> samples,
                                                                bool loop) {
  FakeSystemAudioSource::Settings settings;
  // As with the microphone, 320-frame blocks play every 20 ms. No samples means no playback.
  if (!samples.empty()) settings.playback = Playback::f32(samples, 320, loop);
  return std::make_shared<FakeSystemAudioSource>(std::move(settings));
}

}  // namespace tavelo::testing

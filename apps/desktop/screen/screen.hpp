#pragma once
// The screen capture: screenshots of the primary monitor, shrunk to a bounded width, encoded as
// JPEG with their Base64 text, the newest few kept in memory. Screenshots are taken on demand
// (`capture_now`) and by a periodic background task.
//
// The monitors and the image encoder are platform layers behind the two small interfaces below
// (X11 and libjpeg-turbo on the desktop, fakes in tests), so this logic builds without them.
//
// For screen assist:
//   - `ScreenCapture::latest()` gives a copy of the newest kept screenshot (with `captured_at`,
//     its monotonic capture time), or none before the first capture;
//   - `ScreenCapture::capture_now()` takes a screenshot now on the blocking pool, keeps it as the
//     newest and returns it (or the `AudioError`);
//   - `Screenshot::age()` is the time elapsed since `captured_at`.
// Both are called under the screen-capture slot's read lock (the slot before the list's lock).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/error.hpp"
#include "json/json.hpp"
#include "runtime/async_rwlock.hpp"
#include "runtime/runtime.hpp"

namespace tavelo::audio {

struct ScreenCaptureConfig {
  std::size_t max_screenshots = 3;   // the list never holds more after a capture
  std::uint32_t interval_secs = 15;  // pause after each periodic capture
  std::uint32_t max_width = 1920;    // wider screens are shrunk to fit
  std::uint8_t jpeg_quality = 80;    // 1 to 100 (0 is read as 1, above 100 as 100)

  bool operator==(const ScreenCaptureConfig&) const = default;
};

// One captured image; never changed once made.
struct Screenshot {
  std::vector<std::uint8_t> jpeg_data;  // baseline JPEG, RGB, 8 bits per channel
  std::string base64;                   // jpeg_data, standard alphabet, padded, no line breaks
  std::chrono::steady_clock::time_point captured_at;  // when the capture began
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::chrono::steady_clock::duration age() const {
    return std::chrono::steady_clock::now() - captured_at;
  }
};

// What `get_latest_screenshot` gives the page.
struct ScreenshotInfo {
  std::string base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t age_ms = 0;  // whole milliseconds since the capture began, truncated

  bool operator==(const ScreenshotInfo&) const = default;
};

ScreenshotInfo screenshot_info(const Screenshot& shot, std::chrono::steady_clock::time_point now);

// ---------------------------------------------------------------------------------------------
// The platform layers

// 8-bit RGBA pixels, rows top to bottom, 4 * width bytes per row, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// One monitor of a listing. Used on the thread that listed it, for one capture.
class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual std::expected<bool, std::string> is_primary() = 0;
  // The monitor's pixels now; the error is the library's own text.
  virtual std::expected<RgbaImage, std::string> capture_image() = 0;
};

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // Every monitor in the platform's order; the error is the library's own text. Blocks; called
  // on the blocking pool, possibly from several threads at once.
  virtual std::expected<std::vector<std::unique_ptr<Monitor>>, std::string> monitors() = 0;
  // Lets go of what waits between screenshots (a connection to the display server and its
  // shared memory); the next listing makes it again. Blocks briefly.
  virtual void release_kept() {}
};

class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;
  // Resamples `image` to exactly `width` by `height` with the Lanczos3 filter (when that differs
  // from its own size), drops alpha and encodes the RGB result as a baseline JPEG at `quality`
  // (1 to 100). The error is the library's own text. Blocks; may run on several threads at once.
  virtual std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
      const RgbaImage& image, std::uint32_t width, std::uint32_t height, std::uint8_t quality) = 0;
  // Lets go of the buffers kept from one screenshot for the next; the next one makes them again.
  virtual void release_kept() {}
};

struct ScreenPlatform {
  std::shared_ptr<MonitorSource> monitors;
  std::shared_ptr<ImageEncoder> encoder;
  // Stamps `captured_at`; none is the steady clock. Tests date screenshots back with it.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// ---------------------------------------------------------------------------------------------
// The pipeline

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The size of the screenshot of a W by H screen: unchanged up to `max_width`; otherwise fitted
// inside `max_width` by a height computed in single precision, so that 3024 by 1964 gives 1918 by
// 1246 (narrower than `max_width`) and 2048 by 1 gives 1 by 1.
ImageSize screenshot_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// The quality handed to the encoder: 0 is read as 1, above 100 as 100.
std::uint8_t encoder_quality(std::uint8_t quality);

// RFC 4648 Base64: standard alphabet, "=" padding, no line breaks.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// Takes one screenshot of the primary monitor (else the first): lists, captures, shrinks,
// encodes. Blocks: run it on the blocking pool.
std::expected<Screenshot, AudioError> capture_primary_monitor(const ScreenCaptureConfig& config,
                                                              const ScreenPlatform& platform);

// ---------------------------------------------------------------------------------------------
// The screen source

class ScreenCapture {
 public:
  // An empty list and periodic capture off; opens no device and cannot fail.
  ScreenCapture(ScreenCaptureConfig config, ScreenPlatform platform);

  const ScreenCaptureConfig& config() const { return config_; }

  // Takes a screenshot on the blocking pool and keeps it as the newest (dropping the oldest
  // beyond `max_screenshots`). On failure nothing is kept and the error is returned.
  runtime::Task<std::expected<Screenshot, AudioError>> capture_now() const;

  // A copy of the newest kept screenshot, or none yet.
  runtime::Task<std::optional<Screenshot>> latest() const;
  // Copies of every kept screenshot, oldest first.
  runtime::Task<std::vector<Screenshot>> screenshots() const;

  // Starts the periodic task unless it runs: a screenshot at once, then one `interval_secs`
  // after each capture ends.
  void start_periodic() const;
  // The task takes no further screenshot; it ends when it next wakes.
  void stop_periodic() const;
  bool periodic_running() const;

 private:
  using List = runtime::RwLocked<std::deque<Screenshot>>;

  struct Periodic {
    std::mutex starting;  // makes a start's check and set one step
    std::atomic<bool> running{false};
    // Which start the live task belongs to; a task of an earlier start ends when it wakes.
    std::atomic<std::uint64_t> generation{0};
    bool wanted(std::uint64_t task) const { return running && generation == task; }
  };

  static void keep(std::deque<Screenshot>& list, Screenshot shot, std::size_t max);
  // With `let_go`, what the platform keeps for a next screenshot is released after this one.
  static runtime::Task<std::expected<Screenshot, AudioError>> capture_on_pool(
      ScreenCaptureConfig config, ScreenPlatform platform, bool let_go);
  static runtime::Task<void> periodic_task(ScreenCaptureConfig config, ScreenPlatform platform,
                                           std::shared_ptr<List> list,
                                           std::shared_ptr<Periodic> periodic,
                                           std::uint64_t generation);

  ScreenCaptureConfig config_;
  ScreenPlatform platform_;
  std::shared_ptr<List> screenshots_;
  std::shared_ptr<Periodic> periodic_;
};

}  // namespace tavelo::audio

namespace tavelo::json {

template <>
struct Record<audio::ScreenshotInfo> {
  static constexpr std::string_view name = "ScreenshotInfo";
  static constexpr auto fields = std::make_tuple(field("base64", &audio::ScreenshotInfo::base64),
                                                 field("width", &audio::ScreenshotInfo::width),
                                                 field("height", &audio::ScreenshotInfo::height),
                                                 field("age_ms", &audio::ScreenshotInfo::age_ms));
};

}  // namespace tavelo::json

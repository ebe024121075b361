#include "screen/screen.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "diag/log.hpp"

namespace tavelo::audio {
namespace {

constexpr std::string_view kLogTarget = "audio";

}  // namespace

ScreenshotInfo screenshot_info(const Screenshot& shot, std::chrono::steady_clock::time_point now) {
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - shot.captured_at);
  return ScreenshotInfo{shot.base64, shot.width, shot.height,
                        static_cast<std::uint64_t>(std::max<std::int64_t>(age.count(), 0))};
}

ImageSize screenshot_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width) {
  if (width <= max_width || height == 0) return {width, height};
  // The requested height in single precision, in this order, truncated.
  const float requested =
      static_cast<float>(max_width) / static_cast<float>(width) * static_cast<float>(height);
  const auto h = static_cast<std::uint32_t>(requested);
  // Fitted inside max_width by h, keeping the proportions.
  const double ratio = std::min(static_cast<double>(max_width) / static_cast<double>(width),
                                static_cast<double>(h) / static_cast<double>(height));
  auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * ratio)));
  };
  return {side(width), side(height)};
}

std::uint8_t encoder_quality(std::uint8_t quality) {
  return std::clamp<std::uint8_t>(quality, 1, 100);
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  // EVP_EncodeBlock takes an int length: whole groups of three bytes per call, so that only the
  // last call pads. Each call also writes a terminating NUL, which the final size drops.
  constexpr std::size_t kChunk = 3 * (std::size_t{1} << 20);
  const std::size_t length = (bytes.size() + 2) / 3 * 4;
  // Not cleared first: every byte up to the size kept is written.
  std::string text;
  text.resize_and_overwrite(length + 1, [&](char* out, std::size_t) {
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, bytes.size() - at);
      written += static_cast<std::size_t>(EVP_EncodeBlock(
          reinterpret_cast<unsigned char*>(out + written), bytes.data() + at, static_cast<int>(n)));
    }
    return written;
  });
  return text;
}

std::expected<Screenshot, AudioError> capture_primary_monitor(const ScreenCaptureConfig& config,
                                                              const ScreenPlatform& platform) {
  const auto captured_at = platform.clock ? platform.clock() : std::chrono::steady_clock::now();

  auto listed = platform.monitors->monitors();
  if (!listed) {
    return std::unexpected(
        AudioError::capture(fmt::format("Failed to get monitors: {}", listed.error())));
  }
  Monitor* chosen = nullptr;
  for (auto& monitor : *listed) {
    // A monitor whose primary query fails is passed over.
    if (auto primary = monitor->is_primary(); primary && *primary) {
      chosen = monitor.get();
      break;
    }
  }
  std::vector<std::unique_ptr<Monitor>> relisted;
  if (chosen == nullptr) {
    // The first listing is let go first: its connection to the server can serve the second.
    listed->clear();
    auto again = platform.monitors->monitors();
    if (!again || again->empty()) {
      return std::unexpected(AudioError::device_not_found("No monitor found"));
    }
    relisted = std::move(*again);
    chosen = relisted.front().get();
  }

  auto image = chosen->capture_image();
  if (!image) {
    return std::unexpected(
        AudioError::capture(fmt::format("Failed to capture screen: {}", image.error())));
  }
  const std::uint32_t width = image->width;
  const std::uint32_t height = image->height;
  if (width == 0 || height == 0 ||
      image->pixels.size() != static_cast<std::size_t>(width) * height * 4) {
    return std::unexpected(AudioError::capture(
        fmt::format("Failed to capture screen: the monitor gave a malformed {}x{} image with {} "
                    "bytes",
                    width, height, image->pixels.size())));
  }

  const ImageSize size = screenshot_size(width, height, config.max_width);
  auto jpeg = platform.encoder->encode_jpeg(*image, size.width, size.height,
                                            encoder_quality(config.jpeg_quality));
  if (!jpeg) {
    return std::unexpected(
        AudioError::capture(fmt::format("Failed to encode JPEG: {}", jpeg.error())));
  }
  std::string base64 = base64_encode(*jpeg);
  diag::log_debug(kLogTarget, fmt::format("Captured screen: {}x{} -> {}x{}, {} bytes", width,
                                          height, size.width, size.height, jpeg->size()));
  return Screenshot{std::move(*jpeg), std::move(base64), captured_at, size.width, size.height};
}

// ---------------------------------------------------------------------------------------------

ScreenCapture::ScreenCapture(ScreenCaptureConfig config, ScreenPlatform platform)
    : config_(config),
      platform_(std::move(platform)),
      screenshots_(std::make_shared<List>()),
      periodic_(std::make_shared<Periodic>()) {}

void ScreenCapture::keep(std::deque<Screenshot>& list, Screenshot shot, std::size_t max) {
  list.push_back(std::move(shot));
  while (list.size() > max) list.pop_front();
}

runtime::Task<std::expected<Screenshot, AudioError>> ScreenCapture::capture_on_pool(
    ScreenCaptureConfig config, ScreenPlatform platform, bool let_go) {
  // The work refers to this frame's own copies, which outlive the wait. It must own nothing:
  // run_blocking hands it on inside a co_await expression, where GCC 12 destroys an owning
  // closure twice.
  auto work = [&config, &platform, let_go] {
    auto shot = capture_primary_monitor(config, platform);
    if (let_go) {
      platform.monitors->release_kept();
      platform.encoder->release_kept();
      // The memory the allocator keeps for later (what this screenshot freed among it) goes
      // back to the system: an idle program needs none of it before the next interval.
      malloc_trim(0);
    }
    return shot;
  };
  try {
    auto task = runtime::run_blocking(std::move(work));
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::unexpected(AudioError::capture(fmt::format("Task join error: {}", e.what())));
  } catch (...) {
    co_return std::unexpected(AudioError::capture("Task join error: unknown failure"));
  }
}

runtime::Task<std::expected<Screenshot, AudioError>> ScreenCapture::capture_now() const {
  // Own references: the capture may outlive this call's view of the slot.
  auto list = screenshots_;
  const std::size_t max = config_.max_screenshots;
  // Screen assist may ask again soon: the connection and the buffers wait for it.
  auto task = capture_on_pool(config_, platform_, false);
  auto shot = co_await std::move(task);
  if (shot) {
    auto entries = co_await list->write();
    keep(*entries, *shot, max);
  }
  co_return shot;
}

runtime::Task<std::optional<Screenshot>> ScreenCapture::latest() const {
  auto list = screenshots_;
  auto entries = co_await list->read();
  if (entries->empty()) co_return std::nullopt;
  co_return entries->back();
}

runtime::Task<std::vector<Screenshot>> ScreenCapture::screenshots() const {
  auto list = screenshots_;
  auto entries = co_await list->read();
  co_return std::vector<Screenshot>(entries->begin(), entries->end());
}

// At most one periodic task lives at a time. A start checks and sets `running` in one step, so
// two starts at once make one task; and a start after a stop makes a new task that captures at
// once while the stopped one ends when its sleep does, instead of going on beside it. Users
// expect one screenshot per interval after restarting capture, not two.
void ScreenCapture::start_periodic() const {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(periodic_->starting);
    if (periodic_->running) return;
    generation = periodic_->generation.fetch_add(1) + 1;
    periodic_->running = true;
  }
  diag::log_info(kLogTarget, "Periodic screen capture started");
  auto task = periodic_task(config_, platform_, screenshots_, periodic_, generation);
  runtime::spawn(std::move(task));
}

void ScreenCapture::stop_periodic() const {
  periodic_->running = false;
  diag::log_info(kLogTarget, "Periodic screen capture stopped");
}

bool ScreenCapture::periodic_running() const { return periodic_->running; }

runtime::Task<void> ScreenCapture::periodic_task(ScreenCaptureConfig config,
                                                 ScreenPlatform platform,
                                                 std::shared_ptr<List> list,
                                                 std::shared_ptr<Periodic> periodic,
                                                 std::uint64_t generation) {
  const auto interval = std::chrono::seconds(config.interval_secs);
  while (periodic->wanted(generation)) {
    // The next periodic screenshot is an interval away: nothing waits for it meanwhile (the
    // display connection, its shared memory and the encoder's buffers are some 10 MB).
    auto task = capture_on_pool(config, platform, true);
    auto shot = co_await std::move(task);
    if (shot) {
      auto entries = co_await list->write();
      keep(*entries, std::move(*shot), config.max_screenshots);
      diag::log_debug(kLogTarget, fmt::format("Screen captured, {} in buffer", entries->size()));
    } else {
      diag::log_error(kLogTarget, fmt::format("Screen capture failed: {}", shot.error()));
    }
    co_await runtime::sleep(interval);
  }
}

}  // namespace tavelo::audio

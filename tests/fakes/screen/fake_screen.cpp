/*
 * Provides test doubles for the screen-capture layers. FakeMonitorSource builds FakeMonitor
 * objects from listings, and each monitor's capture calls back into its source. The source records
 * when the capture starts, then either throws the configured text or returns the spec's image.
 * FakeEncoder logs every encode request and returns a short text payload or the configured error.
 * Each class guards its state with one mutex, so tests can configure and inspect it while other
 * threads run.
 */
#include "fake_screen.hpp"

#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tavelo::fakes {

audio::RgbaImage halves(std::uint32_t width, std::uint32_t height, Rgb left, Rgb right) {
  audio::RgbaImage image;
  image.width = width;
  image.height = height;
  // The size is computed in size_t so that width*height*4 cannot wrap in 32 bits, and the bytes
  // run RGBA in row order.
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* p = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, p += 4) {
      // Columns below width/2 take the left colour: with width 5, columns 0 and 1 are left and
      // columns 2 to 4 are right.
      const Rgb& c = x < width / 2 ? left : right;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = 255;
    }
  }
  return image;
}

namespace {

class FakeMonitor final : public audio::Monitor {
 public:
  FakeMonitor(FakeMonitorSource& source, FakeMonitorSpec spec)
      : source_(source), spec_(std::move(spec)) {}
  std::expected<bool, std::string> is_primary() override { return spec_.primary; }
  std::expected<audio::RgbaImage, std::string> capture_image() override {
    return source_.capture(spec_);
  }

 private:
  // This is held by reference, so the source must outlive every monitor it hands out.
  FakeMonitorSource& source_;
  FakeMonitorSpec spec_;
};

}  // namespace

void FakeMonitorSource::set_monitors(Listing listing) {
  std::lock_guard lock(mutex_);
  default_ = std::move(listing);
}

void FakeMonitorSource::queue_listing(Listing listing) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(listing));
}

void FakeMonitorSource::throw_on_capture(std::optional<std::string> what) {
  std::lock_guard lock(mutex_);
  throw_ = std::move(what);
}

int FakeMonitorSource::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

void FakeMonitorSource::release_kept() {
  std::lock_guard lock(mutex_);
  // It only counts the call, and nothing is freed.
  ++releases_;
}

int FakeMonitorSource::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

std::vector<std::chrono::steady_clock::time_point> FakeMonitorSource::capture_starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

bool FakeMonitorSource::wait_for_captures(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (starts_.size() >= count) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This last check after the deadline catches captures that started during the final 10 ms sleep.
  std::lock_guard lock(mutex_);
  return starts_.size() >= count;
}

std::expected<std::vector<std::unique_ptr<audio::Monitor>>, std::string>
FakeMonitorSource::monitors() {
  Listing listing;
  {
    std::lock_guard lock(mutex_);
    // The count goes up even when the listing given is an error.
    ++listings_;
    if (!queued_.empty()) {
      // Each queued listing is used once. With the queue empty, the default is copied, so it
      // serves every later call.
      listing = std::move(queued_.front());
      queued_.pop_front();
    } else {
      listing = default_;
    }
  }
  // The lock is already released, so building the monitors never holds it.
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::unique_ptr<audio::Monitor>> out;
  for (auto& spec : *listing) out.push_back(std::make_unique<FakeMonitor>(*this, spec));
  return out;
}

std::expected<audio::RgbaImage, std::string> FakeMonitorSource::capture(
    const FakeMonitorSpec& spec) {
  std::optional<std::string> what;
  {
    std::lock_guard lock(mutex_);
    // The start is recorded before any throw, so failed captures still appear in capture_starts().
    starts_.push_back(std::chrono::steady_clock::now());
    what = throw_;
  }
  // The text was copied under the lock, so the throw happens with the mutex unlocked.
  if (what) throw std::runtime_error(*what);
  return spec.image;
}

void FakeEncoder::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<EncodeCall> FakeEncoder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeEncoder::release_kept() {
  std::lock_guard lock(mutex_);
  ++releases_;
}

int FakeEncoder::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

std::expected<std::vector<std::uint8_t>, std::string> FakeEncoder::encode_jpeg(
    const audio::RgbaImage& image, std::uint32_t width, std::uint32_t height,
    std::uint8_t quality) {
  std::lock_guard lock(mutex_);
  // The call is recorded before the error check, so failing calls are logged and also advance the
  // #n count: a second call at 320x200 after one failed call returns "JPEG 320x200 #2".
  calls_.push_back({image.width, image.height, width, height, quality});
  if (error_) return std::unexpected(*error_);
  const std::string text = "JPEG " + std::to_string(width) + "x" + std::to_string(height) + " #" +
                           std::to_string(calls_.size());
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace tavelo::fakes

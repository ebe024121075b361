#pragma once
// Doubles of the screen capture's platform layers: monitors that hand out synthetic frames (or
// fail as told) and record when each capture starts, and an encoder that records what it was
// asked for and returns a small stand-in "JPEG".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "screen/screen.hpp"

namespace tavelo::fakes {

// A synthetic frame: the left half one colour, the right half another, alpha 255.
struct Rgb {
  std::uint8_t r, g, b;
};
audio::RgbaImage halves(std::uint32_t width, std::uint32_t height, Rgb left, Rgb right);
inline audio::RgbaImage solid(std::uint32_t width, std::uint32_t height, Rgb colour) {
  return halves(width, height, colour, colour);
}

struct FakeMonitorSpec {
  std::expected<bool, std::string> primary = false;
  std::expected<audio::RgbaImage, std::string> image = audio::RgbaImage{};
};

using Listing = std::expected<std::vector<FakeMonitorSpec>, std::string>;

class FakeMonitorSource : public audio::MonitorSource {
 public:
  // What every listing gives, unless a one-off listing is queued.
  void set_monitors(Listing listing);
  // Listings given once each, in order, before falling back to set_monitors().
  void queue_listing(Listing listing);
  // When set, capturing any monitor throws this (a layer that fails to complete).
  void throw_on_capture(std::optional<std::string> what);

  int listings() const;
  std::vector<std::chrono::steady_clock::time_point> capture_starts() const;
  // Waits (bounded) until at least `count` captures have started; false on time-out.
  bool wait_for_captures(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  std::expected<std::vector<std::unique_ptr<audio::Monitor>>, std::string> monitors() override;
  void release_kept() override;
  int releases() const;

  // Called by the monitors.
  std::expected<audio::RgbaImage, std::string> capture(const FakeMonitorSpec& spec);

 private:
  mutable std::mutex mutex_;
  Listing default_ = std::vector<FakeMonitorSpec>{};
  std::deque<Listing> queued_;
  std::optional<std::string> throw_;
  int listings_ = 0;
  int releases_ = 0;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

struct EncodeCall {
  std::uint32_t source_width, source_height, width, height;
  std::uint8_t quality;
  bool operator==(const EncodeCall&) const = default;
};

class FakeEncoder : public audio::ImageEncoder {
 public:
  // When set, encoding fails with this text.
  void fail_with(std::optional<std::string> error);
  std::vector<EncodeCall> calls() const;

  // Returns the bytes "JPEG WxH #n" (n counts the calls from 1).
  std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const audio::RgbaImage& image,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint8_t quality) override;
  void release_kept() override;
  int releases() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<EncodeCall> calls_;
  int releases_ = 0;
};

// One fake source and encoder, with the platform that wires them in. Screenshots are dated
// `backdate` before the moment they are taken (so a test can make a capture look 3.9 s old).
struct FakeScreen {
  std::shared_ptr<FakeMonitorSource> source = std::make_shared<FakeMonitorSource>();
  std::shared_ptr<FakeEncoder> encoder = std::make_shared<FakeEncoder>();
  std::shared_ptr<std::atomic<std::chrono::steady_clock::duration::rep>> backdate =
      std::make_shared<std::atomic<std::chrono::steady_clock::duration::rep>>(0);

  void set_backdate(std::chrono::steady_clock::duration by) { *backdate = by.count(); }
  audio::ScreenPlatform platform() const {
    return {source, encoder, [backdate = backdate] {
              return std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::duration(backdate->load());
            }};
  }
};

}  // namespace tavelo::fakes

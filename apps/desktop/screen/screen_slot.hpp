#pragma once
// The screen-capture slot: the shared object that commands receive as `screenCapture`. It holds
// an optional `ScreenCapture` behind an asynchronous read-write lock (filled at start-up, and by
// `init_screen_capture` if it ever is empty), and the platform that a capture made later uses.
// Lock order: the slot's lock before the capture's screenshot list's lock.

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/shared_objects.hpp"
#include "runtime/async_rwlock.hpp"
#include "screen/screen.hpp"

namespace tavelo::app {

class ScreenCaptureSlot : public runtime::RwLocked<std::optional<audio::ScreenCapture>> {
 public:
  explicit ScreenCaptureSlot(audio::ScreenPlatform platform,
                             std::optional<audio::ScreenCapture> capture = std::nullopt)
      : RwLocked(std::move(capture)), platform_(std::move(platform)) {}

  const audio::ScreenPlatform& platform() const { return platform_; }

 private:
  audio::ScreenPlatform platform_;
};

// A new slot holding a capture made from `config` (start-up passes the defaults). Prints nothing
// and cannot fail: the capture opens no device until it takes a screenshot.
inline std::shared_ptr<ScreenCaptureSlot> create_screen_capture(audio::ScreenCaptureConfig config,
                                                                audio::ScreenPlatform platform) {
  audio::ScreenCapture capture(config, platform);
  return std::make_shared<ScreenCaptureSlot>(std::move(platform), std::move(capture));
}

template <>
struct SharedName<ScreenCaptureSlot> {
  static constexpr std::string_view value = "screenCapture";
};

}  // namespace tavelo::app

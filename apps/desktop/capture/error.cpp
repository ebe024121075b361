#include "capture/error.hpp"

#include <fmt/format.h>

namespace tavelo::audio {

std::string AudioError::display() const {
  switch (kind_) {
    case Kind::DeviceNotFound:
      return fmt::format("Device not found: {}", message_);
    case Kind::Device:
      return fmt::format("Device error: {}", message_);
    case Kind::Capture:
      return fmt::format("Capture error: {}", message_);
    case Kind::Mixer:
      return fmt::format("Mixer error: {}", message_);
    case Kind::Resampling:
      return fmt::format("Resampling error: {}", message_);
    case Kind::PlatformNotSupported:
      return fmt::format("Platform not supported: {}", message_);
    case Kind::General:
      return message_;
  }
  return message_;
}

}  // namespace tavelo::audio

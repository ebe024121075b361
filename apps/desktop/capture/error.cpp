/*
 * Turns an audio error into display text by prefixing its message with a label chosen by its kind.
 */
#include "capture/error.hpp"

#include <fmt/format.h>

namespace tavelo::audio {

std::string AudioError::display() const {
  switch (kind_) {
    case Kind::DeviceNotFound:
      return fmt::format("Device not found: {}", message_);
    case Kind::Capture:
      return fmt::format("Capture error: {}", message_);
  }
  return message_;
}

}  // namespace tavelo::audio

#pragma once
// The error type of the whole audio library: the captures, the speech streaming client and the
// screen capture.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tavelo::audio {

class AudioError {
 public:
  // The kinds that are produced: the captures and the streaming client fail with Capture, the
  // screen capture with Capture or DeviceNotFound.
  enum class Kind { DeviceNotFound, Capture };

  static AudioError device_not_found(std::string message) {
    return {Kind::DeviceNotFound, std::move(message)};
  }
  static AudioError capture(std::string message) { return {Kind::Capture, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Device not found: {}" or "Capture error: {}" with the message.
  std::string display() const;

  bool operator==(const AudioError&) const = default;

 private:
  AudioError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace tavelo::audio

// `{}` formats an AudioError as its display text.
template <>
struct fmt::formatter<tavelo::audio::AudioError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tavelo::audio::AudioError& error, FormatContext& ctx) const {
    const std::string text = error.display();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

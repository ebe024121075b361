#pragma once
// The error type of the whole audio library: the captures, the speech streaming client and the
// screen capture.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tavelo::audio {

class AudioError {
 public:
  // Variants in declaration order. The captures and the streaming client produce only Capture,
  // the screen capture Capture and DeviceNotFound; the others complete the type.
  enum class Kind {
    DeviceNotFound,
    Device,
    Capture,
    Mixer,
    Resampling,
    PlatformNotSupported,
    General
  };

  static AudioError device_not_found(std::string message) {
    return {Kind::DeviceNotFound, std::move(message)};
  }
  static AudioError device(std::string message) { return {Kind::Device, std::move(message)}; }
  static AudioError capture(std::string message) { return {Kind::Capture, std::move(message)}; }
  static AudioError mixer(std::string message) { return {Kind::Mixer, std::move(message)}; }
  static AudioError resampling(std::string message) {
    return {Kind::Resampling, std::move(message)};
  }
  static AudioError platform_not_supported(std::string message) {
    return {Kind::PlatformNotSupported, std::move(message)};
  }
  static AudioError general(std::string message) { return {Kind::General, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "Capture error: {}", "Device not found: {}", ... and the bare message for General.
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

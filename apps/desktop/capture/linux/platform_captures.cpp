/*
 * Builds the two start-up captures on this platform: the microphone on the ALSA default host, and
 * system audio on PulseAudio's monitor source.
 */
#include "capture/linux/platform_captures.hpp"

#include "capture/linux/alsa_input.hpp"
#include "capture/linux/pulse_monitor.hpp"

namespace tavelo::audio {

std::expected<MicCapture, AudioError> create_platform_mic_capture() {
  return MicCapture::create(alsa_default_host());
}

std::expected<SCKSystemAudioCapture, AudioError> create_platform_system_capture() {
  return SCKSystemAudioCapture::create(pulse_monitor_source());
}

}  // namespace tavelo::audio

#pragma once
// The two audio captures on this platform's layers (ALSA for the microphone, PulseAudio's monitor
// for the system audio), as start-up makes them.

#include <expected>

#include "capture/error.hpp"
#include "capture/mic_capture.hpp"
#include "capture/sck_capture.hpp"

namespace tavelo::audio {

std::expected<MicCapture, AudioError> create_platform_mic_capture();
std::expected<SCKSystemAudioCapture, AudioError> create_platform_system_capture();

}  // namespace tavelo::audio

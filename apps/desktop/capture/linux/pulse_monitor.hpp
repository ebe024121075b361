#pragma once
// The system-audio stream layer on PulseAudio (also PipeWire's PulseAudio server): the monitor
// source of the default sink, recorded as 32-bit float, 16000 Hz, mono. Each start connects
// afresh; creating the source connects to nothing.

#include <memory>

#include "capture/system_audio_stream.hpp"

namespace tavelo::audio {

std::shared_ptr<SystemAudioSource> pulse_monitor_source();

}  // namespace tavelo::audio

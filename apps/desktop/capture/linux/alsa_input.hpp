#pragma once
// The audio input layer on ALSA: host "ALSA", the default input PCM ("default"), its supported
// configurations read from the hardware parameters, and input streams whose capture thread calls
// the data callback. ALSA's own diagnostics go to log events (target "alsa"), not to the console.

#include <memory>

#include "capture/audio_input.hpp"

namespace tavelo::audio {

std::shared_ptr<InputHost> alsa_default_host();

}  // namespace tavelo::audio

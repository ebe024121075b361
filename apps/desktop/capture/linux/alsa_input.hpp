#pragma once
// The audio input layer on ALSA: host "ALSA", the default input PCM ("default"), its supported
// configurations read from the hardware parameters, and input streams whose capture thread calls
// the data callback. ALSA's own diagnostics go to log events (target "alsa"), not to the console.

#include <memory>
#include <string>

#include "capture/audio_input.hpp"

namespace tavelo::audio {

std::shared_ptr<InputHost> alsa_default_host();
// The same on another PCM of the ALSA configuration in place of "default" (tests use it).
std::shared_ptr<InputHost> alsa_host(std::string pcm_name);

}  // namespace tavelo::audio

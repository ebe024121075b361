#pragma once
// The commands of live transcription: streaming both audio sources to the speech service and
// forwarding its transcripts to the page, and the microphone commands with the one-off upload of
// what the microphone gathered.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/dispatch.hpp"

namespace tavelo::app {

std::vector<CommandRow> transcription_commands();

// A WAV file (RIFF, 16-bit PCM, mono, 16000 Hz) of the samples, built whole in memory; the
// writer's error text when it cannot be written.
std::expected<std::string, std::string> samples_to_wav(std::span<const std::int16_t> samples);

// The root mean square of the samples on the full scale of 16-bit audio (0 for no samples).
float root_mean_square(std::span<const std::int16_t> samples);

}  // namespace tavelo::app

/*
 * Maps each sample format to its text name, its preference score and its byte size, each through a
 * switch over every enumerator, and formats a supported configuration opened at a chosen rate as
 * one line of text.
 */
#include "capture/audio_input.hpp"

#include <fmt/format.h>

namespace tavelo::audio {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; the
  // fallbacks below work the same way.
  return "?";
}

int format_score(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return 100;
    case SampleFormat::F64:
      return 95;
    case SampleFormat::I16:
      return 90;
    case SampleFormat::I32:
      return 85;
    case SampleFormat::U16:
      return 60;
    case SampleFormat::U8:
      return 10;
    // Formats with no rank of their own share a middle score of 50, above U8 but below U16.
    case SampleFormat::I8:
    case SampleFormat::I64:
    case SampleFormat::U32:
    case SampleFormat::U64:
      return 50;
  }
  return 0;
}

std::size_t format_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  // An unknown value counts as one byte rather than zero.
  return 1;
}

std::string describe_config(const SupportedInputConfig& config, std::uint32_t sample_rate) {
  // The range is optional: with a minimum of 32 and a maximum of 65536 this reads "buffer 32-65536
  // frames", and without one it reads "buffer size unknown".
  const std::string buffer =
      config.buffer_size
          ? fmt::format("buffer {}-{} frames", config.buffer_size->min, config.buffer_size->max)
          : std::string("buffer size unknown");
  return fmt::format("{} ch, {} Hz, {}, {}", config.channels, sample_rate, buffer,
                     format_name(config.format));
}

}  // namespace tavelo::audio

#pragma once
// One baseline JPEG from JPEGs of horizontal strips of an image, so that the strips can be
// encoded on several threads at once. The strips must come from one encoder with one set of
// settings (the same tables), be equally wide, and all but the last be equally high, a whole
// number of MCU rows each (the last no higher than the others). The result is the first strip's
// header with the whole image's height and a restart interval of one strip, then each strip's
// entropy-coded data, with a restart marker between two strips. A decoder gives the same pixels
// as for one pass over the whole image: each strip's coding restarts exactly where a restart
// marker says it does (predictions reset, bits padded to a byte).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavelo::audio {

std::expected<std::vector<std::uint8_t>, std::string> join_jpeg_strips(
    const std::vector<std::span<const std::uint8_t>>& strips);

}  // namespace tavelo::audio

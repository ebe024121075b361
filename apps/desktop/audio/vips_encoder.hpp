#pragma once
// The screenshot encoder: an exact-size Lanczos3 resize of our own (audio/lanczos.hpp), which also
// drops alpha, and a baseline JPEG through libvips and libjpeg-turbo; both run in strips of rows
// on several threads, and the strips' JPEGs are joined into one file. libvips is initialised
// once for the process, on first use.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "audio/screen.hpp"

namespace tavelo::audio {

std::shared_ptr<ImageEncoder> vips_image_encoder();

// The encoder's steps before the JPEG alone: `image` resampled with Lanczos3 to exactly `width`
// by `height` and its alpha dropped, as packed RGB rows (3 * width bytes each), on as many
// threads as the JPEG. Tests check the filter with it and the benchmark times the step.
std::vector<std::uint8_t> screenshot_rgb(const RgbaImage& image, std::uint32_t width,
                                         std::uint32_t height);

}  // namespace tavelo::audio

#pragma once
// The screenshot encoder on libvips: an exact-size Lanczos3 reduce, RGBA to RGB, and a baseline
// JPEG through libjpeg-turbo. libvips is initialised once for the process, on first use.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "audio/screen.hpp"

namespace tavelo::audio {

std::shared_ptr<ImageEncoder> vips_image_encoder();

// The encoder's steps before the JPEG alone: `image` resampled with Lanczos3 to exactly `width`
// by `height` and its alpha dropped, as packed RGB rows (3 * width bytes each). Tests check the
// filter with it and the benchmark times the step.
std::expected<std::vector<std::uint8_t>, std::string> vips_resample_rgb(const RgbaImage& image,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height);

}  // namespace tavelo::audio

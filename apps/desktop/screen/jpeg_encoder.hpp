#pragma once
// The screenshot encoder: an exact-size Lanczos3 resize of our own (screen/lanczos.hpp) and a
// baseline JPEG through libjpeg-turbo, in strips of rows on several threads whose JPEGs are
// joined into one file. Each strip is resampled a band of rows at a time straight into libjpeg
// as RGBX (its colour conversion reads four bytes a pixel and ignores the fourth), so no whole
// RGB copy of the image is made; an image already at its size goes in as it is.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "screen/screen.hpp"

namespace tavelo::audio {

// An encoder that cuts each image into at most `threads` strips; 0 means one per processor this
// process may run on.
std::shared_ptr<ImageEncoder> jpeg_image_encoder(unsigned threads = 0);

// Packed RGB rows (3 * width bytes each) as one baseline JPEG at `quality`, 4:2:0, with the
// standard Huffman tables, in one pass on this thread.
std::expected<std::vector<std::uint8_t>, std::string> encode_rgb_jpeg(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, int quality);

// The encoder's steps before the JPEG alone: `image` resampled with Lanczos3 to exactly `width`
// by `height` and its alpha dropped, as packed RGB rows (3 * width bytes each), on as many
// threads as the JPEG. Tests check the filter with it and the benchmark times the step.
std::vector<std::uint8_t> screenshot_rgb(const RgbaImage& image, std::uint32_t width,
                                         std::uint32_t height, unsigned threads = 0);

}  // namespace tavelo::audio

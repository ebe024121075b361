#pragma once
// The screenshot encoder on libvips: an exact-size Lanczos3 reduce, RGBA to RGB, and a baseline
// JPEG through libjpeg-turbo. libvips is initialised once for the process, on first use.

#include <memory>

#include "audio/screen.hpp"

namespace tavelo::audio {

std::shared_ptr<ImageEncoder> vips_image_encoder();

}  // namespace tavelo::audio

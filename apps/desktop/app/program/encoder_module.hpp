#pragma once
// The module that holds the screenshot encoder: libvips and the libraries it needs (some sixty,
// among them every image format libvips can read) are loaded with it, on the first screenshot,
// instead of at every start of the program.

#include <memory>

#include "audio/screen.hpp"

namespace tavelo::app {

// The module's file name; the program looks for it in its own folder, then in ../lib/tavelo.
inline constexpr const char* kEncoderModuleName = "tavelo-jpeg-encoder.so";
// The module's one entry point: stores a new encoder in *out.
inline constexpr const char* kEncoderModuleEntry = "tavelo_make_image_encoder";
using EncoderModuleEntry = void (*)(std::shared_ptr<audio::ImageEncoder>* out);

}  // namespace tavelo::app

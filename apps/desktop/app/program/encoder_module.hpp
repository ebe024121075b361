#pragma once
// The module that holds the screenshot encoder: libvips and the libraries it needs (some sixty,
// among them every image format libvips can read) are loaded with it, on the first screenshot,
// instead of at every start of the program.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/screen.hpp"

namespace tavelo::app {

// The module's file name; the program looks for it in its own folder, then in ../lib/tavelo.
inline constexpr const char* kEncoderModuleName = "tavelo-jpeg-encoder.so";
// The module's one entry point: stores a new encoder in *out.
inline constexpr const char* kEncoderModuleEntry = "tavelo_make_image_encoder";
using EncoderModuleEntry = void (*)(std::shared_ptr<audio::ImageEncoder>* out);

// Loads the first of `candidates` that exists (kept loaded for the life of the process) and
// makes an encoder with it; the error says what was tried and what failed.
std::expected<std::shared_ptr<audio::ImageEncoder>, std::string> load_encoder_module(
    const std::vector<std::filesystem::path>& candidates);

}  // namespace tavelo::app

// The screenshot encoder on libvips, built as a module of its own that the program loads on its
// first screenshot (encoder_loader.cpp). Only this entry point is visible outside the module.
#include "app/program/encoder_module.hpp"

#include <memory>

#include "audio/vips_encoder.hpp"

extern "C" __attribute__((visibility("default"))) void tavelo_make_image_encoder(
    std::shared_ptr<tavelo::audio::ImageEncoder>* out) {
  *out = tavelo::audio::vips_image_encoder();
}

// The program's libvips encoder: a stand-in that loads the encoder module on its first use and
// hands every image to the encoder made there. The module stays loaded for the life of the
// process (encoders made by it may outlive any one caller).
#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/program/encoder_module.hpp"
#include "audio/vips_encoder.hpp"

namespace tavelo::app {

std::expected<std::shared_ptr<audio::ImageEncoder>, std::string> load_encoder_module(
    const std::vector<std::filesystem::path>& candidates) {
  std::string failures;
  for (const auto& path : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      failures += fmt::format("{}{} is missing", failures.empty() ? "" : "; ", path.string());
      continue;
    }
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* why = dlerror();
      return std::unexpected(fmt::format("cannot load the image encoder {}: {}", path.string(),
                                         why != nullptr ? why : "unknown error"));
    }
    auto entry = reinterpret_cast<EncoderModuleEntry>(dlsym(module, kEncoderModuleEntry));
    if (entry == nullptr) {
      return std::unexpected(fmt::format("the image encoder {} has no entry point", path.string()));
    }
    std::shared_ptr<audio::ImageEncoder> encoder;
    entry(&encoder);
    if (encoder == nullptr) {
      return std::unexpected(fmt::format("the image encoder {} made no encoder", path.string()));
    }
    return encoder;
  }
  return std::unexpected(fmt::format("cannot find the image encoder: {}", failures));
}

}  // namespace tavelo::app

namespace tavelo::audio {
namespace {

// The folders the module may be in: the program's own (the build tree), then ../lib/tavelo
// beside its bin folder (an installation).
std::vector<std::filesystem::path> module_candidates() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {app::kEncoderModuleName};
  std::filesystem::path dir = self.parent_path();
  return {dir / app::kEncoderModuleName,
          dir.parent_path() / "lib" / "tavelo" / app::kEncoderModuleName};
}

class LoadingEncoder final : public ImageEncoder {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint8_t quality) override {
    // Loaded once, by whichever screenshot comes first; a failure stays the answer.
    std::call_once(once_, [this] { loaded_ = app::load_encoder_module(module_candidates()); });
    if (!loaded_) return std::unexpected(loaded_.error());
    return (*loaded_)->encode_jpeg(image, width, height, quality);
  }

 private:
  std::once_flag once_;
  std::expected<std::shared_ptr<ImageEncoder>, std::string> loaded_ =
      std::unexpected(std::string("not loaded"));
};

}  // namespace

std::shared_ptr<ImageEncoder> vips_image_encoder() {
  static const auto encoder = std::make_shared<LoadingEncoder>();
  return encoder;
}

}  // namespace tavelo::audio

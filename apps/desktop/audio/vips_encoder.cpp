#include "audio/vips_encoder.hpp"

#include <fmt/format.h>
#include <vips/vips.h>

#include <mutex>
#include <string>
#include <utility>

namespace tavelo::audio {
namespace {

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, ImageUnref>;

// libvips' last error text (its buffer is shared by the process), and clears it.
std::string vips_failure(std::string_view what) {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::string(what);
  return fmt::format("{}: {}", what, text);
}

// Starts libvips once, whichever thread gets here first; later calls see the same outcome.
const std::string* vips_start_failure() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("tavelo") != 0) {
      failure = vips_failure("libvips could not start");
      return;
    }
    // Every screenshot is a new image: cached operations would only hold memory.
    vips_cache_set_max(0);
  });
  return failure.empty() ? nullptr : &failure;
}

// Beyond this factor a Lanczos3 reduce needs more taps than libvips allows (2048 by 1 to 1 by 1
// does); the image is first box-shrunk by a whole factor so that this much is left.
constexpr double kMaxReduce = 64.0;

// The image resampled with Lanczos3 to exactly `width` by `height`. A plain reduce ("gap" 0) over
// the whole image, with no box pre-shrink unless the factor is beyond what a reduce can do (which
// no real screen comes near).
std::expected<Image, std::string> resample(Image in, std::uint32_t width, std::uint32_t height) {
  auto pre_shrink = [&](bool horizontal, double factor) -> std::expected<void, std::string> {
    if (factor <= kMaxReduce) return {};
    const int whole = static_cast<int>(factor / kMaxReduce) + 1;
    VipsImage* out = nullptr;
    const int failed = horizontal ? vips_shrinkh(in.get(), &out, whole, nullptr)
                                  : vips_shrinkv(in.get(), &out, whole, nullptr);
    if (failed != 0) return std::unexpected(vips_failure("cannot resize"));
    in.reset(out);
    return {};
  };
  if (auto ok = pre_shrink(true, static_cast<double>(in->Xsize) / width); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = pre_shrink(false, static_cast<double>(in->Ysize) / height); !ok) {
    return std::unexpected(ok.error());
  }
  const double hshrink = static_cast<double>(in->Xsize) / width;
  const double vshrink = static_cast<double>(in->Ysize) / height;
  VipsImage* out = nullptr;
  if (vips_reduce(in.get(), &out, hshrink, vshrink, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0,
                  nullptr) != 0) {
    return std::unexpected(vips_failure("cannot resize"));
  }
  Image sized(out);
  if (static_cast<std::uint32_t>(sized->Xsize) != width ||
      static_cast<std::uint32_t>(sized->Ysize) != height) {
    return std::unexpected(fmt::format("the resize gave {}x{} instead of {}x{}", sized->Xsize,
                                       sized->Ysize, width, height));
  }
  return sized;
}

class VipsEncoder final : public ImageEncoder {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint8_t quality) override {
    if (const std::string* failure = vips_start_failure()) return std::unexpected(*failure);

    // The pixels stay ours: libvips reads them in place while the JPEG is written below.
    Image rgba(vips_image_new_from_memory(image.pixels.data(), image.pixels.size(),
                                          static_cast<int>(image.width),
                                          static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR));
    if (!rgba) return std::unexpected(vips_failure("cannot wrap the pixels"));

    // Alpha is dropped before the resample rather than after: the filter works on each band
    // alone, so the result is the same, with a quarter less work.
    VipsImage* out = nullptr;
    if (vips_extract_band(rgba.get(), &out, 0, "n", 3, nullptr) != 0) {
      return std::unexpected(vips_failure("cannot drop alpha"));
    }
    Image rgb(out);

    Image sized;
    if (width != image.width || height != image.height) {
      auto resized = resample(std::move(rgb), width, height);
      if (!resized) return std::unexpected(resized.error());
      sized = std::move(*resized);
    } else {
      sized = std::move(rgb);
    }

    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(sized.get(), &buffer, &length, "Q", static_cast<int>(quality),
                             "interlace", FALSE, "optimize_coding", FALSE, "strip", TRUE,
                             nullptr) != 0) {
      return std::unexpected(vips_failure("cannot write the JPEG"));
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::vector<std::uint8_t> jpeg(bytes, bytes + length);
    g_free(buffer);
    return jpeg;
  }
};

}  // namespace

std::shared_ptr<ImageEncoder> vips_image_encoder() { return std::make_shared<VipsEncoder>(); }

}  // namespace tavelo::audio

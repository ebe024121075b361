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

// One Lanczos3 pass along the image's columns ("gap" 0: a plain reduce, no box pre-shrink).
std::expected<Image, std::string> reduce_vertically(Image in, double factor) {
  VipsImage* out = nullptr;
  if (vips_reducev(in.get(), &out, factor, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr) !=
      0) {
    return std::unexpected(vips_failure("cannot resize"));
  }
  return Image(out);
}

// One Lanczos3 pass along the rows. libvips' vertical pass has a vector path and its horizontal
// one does not, so the rows are turned into columns, reduced, and turned back: half the time of
// the horizontal pass, with the same filter.
std::expected<Image, std::string> reduce_horizontally(Image in, double factor) {
  VipsImage* out = nullptr;
  if (vips_rot90(in.get(), &out, nullptr) != 0) {
    return std::unexpected(vips_failure("cannot resize"));
  }
  auto reduced = reduce_vertically(Image(out), factor);
  if (!reduced) return std::unexpected(reduced.error());
  if (vips_rot270(reduced->get(), &out, nullptr) != 0) {
    return std::unexpected(vips_failure("cannot resize"));
  }
  return Image(out);
}

// Drops the alpha band.
std::expected<Image, std::string> rgb_only(Image in) {
  VipsImage* out = nullptr;
  if (vips_extract_band(in.get(), &out, 0, "n", 3, nullptr) != 0) {
    return std::unexpected(vips_failure("cannot drop alpha"));
  }
  return Image(out);
}

// The RGBA image resampled with Lanczos3 to exactly `width` by `height`, as RGB. The filter
// works on each band alone, so where alpha goes does not change the colours; it goes between the
// two passes, after the vertical one has halved the rows (for the usual screens) and before the
// horizontal one, which costs the most per value. There is no box pre-shrink unless the factor is
// beyond what a reduce can do (which no real screen comes near).
std::expected<Image, std::string> resample_to_rgb(Image in, std::uint32_t width,
                                                  std::uint32_t height) {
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

  // A factor of exactly 1 leaves that side as it is (the kernel is 1 at 0 and 0 at every other
  // whole offset), so its pass is skipped.
  if (vshrink != 1.0) {
    auto reduced = reduce_vertically(std::move(in), vshrink);
    if (!reduced) return std::unexpected(reduced.error());
    in = std::move(*reduced);
  }
  auto rgb = rgb_only(std::move(in));
  if (!rgb) return std::unexpected(rgb.error());
  Image sized = std::move(*rgb);
  if (hshrink != 1.0) {
    auto reduced = reduce_horizontally(std::move(sized), hshrink);
    if (!reduced) return std::unexpected(reduced.error());
    sized = std::move(*reduced);
  }
  if (static_cast<std::uint32_t>(sized->Xsize) != width ||
      static_cast<std::uint32_t>(sized->Ysize) != height) {
    return std::unexpected(fmt::format("the resize gave {}x{} instead of {}x{}", sized->Xsize,
                                       sized->Ysize, width, height));
  }
  return sized;
}

// The pipeline up to the JPEG: `image` wrapped in place (the pixels stay the caller's and must
// outlive the result), resampled when its size differs, and without alpha.
std::expected<Image, std::string> sized_rgb(const RgbaImage& image, std::uint32_t width,
                                            std::uint32_t height) {
  if (const std::string* failure = vips_start_failure()) return std::unexpected(*failure);
  Image rgba(vips_image_new_from_memory(image.pixels.data(), image.pixels.size(),
                                        static_cast<int>(image.width),
                                        static_cast<int>(image.height), 4, VIPS_FORMAT_UCHAR));
  if (!rgba) return std::unexpected(vips_failure("cannot wrap the pixels"));
  if (width != image.width || height != image.height) {
    return resample_to_rgb(std::move(rgba), width, height);
  }
  return rgb_only(std::move(rgba));
}

class VipsEncoder final : public ImageEncoder {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint8_t quality) override {
    // libvips computes the pixels strip by strip on its worker threads while the JPEG of the
    // strips before them is written.
    auto sized = sized_rgb(image, width, height);
    if (!sized) return std::unexpected(sized.error());
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(sized->get(), &buffer, &length, "Q", static_cast<int>(quality),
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

std::expected<std::vector<std::uint8_t>, std::string> vips_resample_rgb(const RgbaImage& image,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height) {
  auto sized = sized_rgb(image, width, height);
  if (!sized) return std::unexpected(sized.error());
  std::size_t length = 0;
  void* memory = vips_image_write_to_memory(sized->get(), &length);
  if (memory == nullptr) return std::unexpected(vips_failure("cannot resize"));
  const auto* bytes = static_cast<const std::uint8_t*>(memory);
  std::vector<std::uint8_t> rgb(bytes, bytes + length);
  g_free(memory);
  return rgb;
}

}  // namespace tavelo::audio

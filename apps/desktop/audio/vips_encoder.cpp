#include "audio/vips_encoder.hpp"

#include <fmt/format.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/jpeg_strips.hpp"
#include "audio/lanczos.hpp"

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

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};

// `image` as a baseline JPEG at `quality`, written by libvips.
std::expected<std::vector<std::uint8_t>, std::string> jpeg_of(VipsImage* image, int quality) {
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(image, &buffer, &length, "Q", quality, "interlace", FALSE,
                           "optimize_coding", FALSE, "strip", TRUE, nullptr) != 0) {
    return std::unexpected(vips_failure("cannot write the JPEG"));
  }
  const std::unique_ptr<void, GFree> owned(buffer);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  return std::vector<std::uint8_t>(bytes, bytes + length);
}

// Rows of packed RGB as a JPEG of their own.
std::expected<std::vector<std::uint8_t>, std::string> jpeg_of_rows(const std::uint8_t* rows,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   int quality) {
  Image image(vips_image_new_from_memory(rows, std::size_t{width} * height * 3,
                                         static_cast<int>(width), static_cast<int>(height), 3,
                                         VIPS_FORMAT_UCHAR));
  if (!image) return std::unexpected(vips_failure("cannot wrap the pixels"));
  return jpeg_of(image.get(), quality);
}

// The rows are cut into strips, one per libvips worker thread, and each thread takes its strip
// through the resize and the JPEG encoder; the strips' JPEGs are then joined into one.
// A JPEG encoder works through an image on one thread, and at screen sizes that takes as long as
// the whole resize on several. Strips are a whole number of 16-row MCUs high (the most that
// 4:2:0 needs) and not thinner than this.
constexpr std::uint32_t kMinStripRows = 128;
constexpr std::uint32_t kMcuRows = 16;

std::uint32_t strip_rows(std::uint32_t height) {
  const auto threads = static_cast<std::uint32_t>(std::max(1, vips_concurrency_get()));
  const std::uint32_t strips = std::clamp<std::uint32_t>(height / kMinStripRows, 1, threads);
  if (strips == 1) return height;
  const std::uint32_t share = (height + strips - 1) / strips;
  return (share + kMcuRows - 1) / kMcuRows * kMcuRows;
}

// Runs `work(top, rows)` for each strip of `height` rows, the first on this thread and the
// others on threads of their own.
template <typename Work>
void for_each_strip(std::uint32_t height, std::uint32_t rows, const Work& work) {
  std::vector<std::jthread> threads;
  for (std::uint32_t top = rows; top < height; top += rows) {
    const std::uint32_t n = std::min(rows, height - top);
    try {
      threads.emplace_back([&work, top, n] { work(top, n); });
    } catch (const std::system_error&) {
      work(top, n);  // no thread to be had: this one does it
    }
  }
  work(0, std::min(rows, height));
}  // the threads are joined here

class VipsEncoder final : public ImageEncoder {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint8_t quality) override {
    if (const std::string* failure = vips_start_failure()) return std::unexpected(*failure);
    const LanczosResize resize(image.width, image.height, width, height);
    const std::size_t stride = std::size_t{width} * 3;
    std::vector<std::uint8_t> rgb(stride * height);

    const std::uint32_t rows = strip_rows(height);
    std::vector<std::expected<std::vector<std::uint8_t>, std::string>> jpegs(
        (height + rows - 1) / rows, std::unexpected(std::string()));
    for_each_strip(height, rows, [&](std::uint32_t top, std::uint32_t n) {
      std::uint8_t* out = rgb.data() + stride * top;
      resize.resample(image.pixels.data(), std::size_t{image.width} * 4, top, n, out, stride);
      jpegs[top / rows] = jpeg_of_rows(out, width, n, quality);
    });

    std::vector<std::span<const std::uint8_t>> strips;
    for (const auto& jpeg : jpegs) {
      if (!jpeg) return std::unexpected(jpeg.error());
      strips.emplace_back(*jpeg);
    }
    if (auto joined = join_jpeg_strips(strips)) return joined;
    // Not expected from one encoder with one set of settings; then the image goes in one pass.
    return jpeg_of_rows(rgb.data(), width, height, quality);
  }
};

}  // namespace

std::shared_ptr<ImageEncoder> vips_image_encoder() { return std::make_shared<VipsEncoder>(); }

std::vector<std::uint8_t> screenshot_rgb(const RgbaImage& image, std::uint32_t width,
                                         std::uint32_t height) {
  const LanczosResize resize(image.width, image.height, width, height);
  const std::size_t stride = std::size_t{width} * 3;
  std::vector<std::uint8_t> rgb(stride * height);
  for_each_strip(height, strip_rows(height), [&](std::uint32_t top, std::uint32_t n) {
    resize.resample(image.pixels.data(), std::size_t{image.width} * 4, top, n,
                    rgb.data() + stride * top, stride);
  });
  return rgb;
}

}  // namespace tavelo::audio

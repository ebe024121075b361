#include "screen/jpeg_encoder.hpp"

#include <sched.h>
// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "screen/jpeg_strips.hpp"
#include "screen/lanczos.hpp"

namespace tavelo::audio {
namespace {

// libjpeg reports a fatal error by calling error_exit, which by default ends the process; ours
// keeps the message and jumps back to the call that started the work.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void on_output_message(j_common_ptr) {}  // warnings are not written to stderr

// Frees what jpeg_mem_dest allocated, whoever returns.
struct MallocFree {
  void operator()(unsigned char* memory) const { std::free(memory); }
};

// The whole compression between setjmp and its last longjmp holds only trivially destructible
// locals, so a jump out of libjpeg skips no destructor.
bool compress(jpeg_compress_struct& cinfo, ErrorManager& errors, const std::uint8_t* rgb,
              std::uint32_t width, std::uint32_t height, int quality, unsigned char** out,
              unsigned long* length) {
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, length);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // YCbCr, 2x2 luma sampling (4:2:0), baseline, standard tables
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = FALSE;  // every strip must use the same tables to be joined
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

// Strips are a whole number of 16-row MCUs high (the most that 4:2:0 needs) and not thinner
// than this: a JPEG encoder works through an image on one thread, and at screen sizes that
// takes as long as the whole resize on several.
constexpr std::uint32_t kMinStripRows = 128;
constexpr std::uint32_t kMcuRows = 16;

unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint32_t strip_rows(std::uint32_t height, unsigned threads) {
  if (threads == 0) threads = usable_processors();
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

class JpegEncoder final : public ImageEncoder {
 public:
  explicit JpegEncoder(unsigned threads) : threads_(threads) {}

  std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbaImage& image,
                                                                    std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::uint8_t quality) override {
    const LanczosResize resize(image.width, image.height, width, height);
    const std::size_t stride = std::size_t{width} * 3;
    std::vector<std::uint8_t> rgb(stride * height);

    const std::uint32_t rows = strip_rows(height, threads_);
    std::vector<std::expected<std::vector<std::uint8_t>, std::string>> jpegs(
        (height + rows - 1) / rows, std::unexpected(std::string()));
    for_each_strip(height, rows, [&](std::uint32_t top, std::uint32_t n) {
      auto& jpeg = jpegs[top / rows];
      try {
        std::uint8_t* out = rgb.data() + stride * top;
        resize.resample(image.pixels.data(), std::size_t{image.width} * 4, top, n, out, stride);
        jpeg = encode_rgb_jpeg({out, stride * n}, width, n, quality);
      } catch (const std::exception& e) {
        // A strip's thread must not end the process; its failure is the image's.
        jpeg = std::unexpected(std::string(e.what()));
      }
    });

    std::vector<std::span<const std::uint8_t>> strips;
    for (const auto& jpeg : jpegs) {
      if (!jpeg) return std::unexpected(jpeg.error());
      strips.emplace_back(*jpeg);
    }
    if (strips.size() == 1) return std::move(*jpegs.front());
    if (auto joined = join_jpeg_strips(strips)) return joined;
    // Not expected from one encoder with one set of settings; then the image goes in one pass.
    return encode_rgb_jpeg(rgb, width, height, quality);
  }

 private:
  unsigned threads_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgb_jpeg(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, int quality) {
  if (width == 0 || height == 0 || rgb.size() < std::size_t{width} * height * 3)
    return std::unexpected(std::string("no pixels to write"));
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error_exit;
  errors.base.output_message = on_output_message;
  unsigned char* out = nullptr;
  unsigned long length = 0;
  const bool written = compress(cinfo, errors, rgb.data(), width, height, quality, &out, &length);
  jpeg_destroy_compress(&cinfo);
  const std::unique_ptr<unsigned char, MallocFree> owned(out);
  if (!written) return std::unexpected(std::string(errors.message));
  return std::vector<std::uint8_t>(out, out + length);
}

std::shared_ptr<ImageEncoder> jpeg_image_encoder(unsigned threads) {
  return std::make_shared<JpegEncoder>(threads);
}

std::vector<std::uint8_t> screenshot_rgb(const RgbaImage& image, std::uint32_t width,
                                         std::uint32_t height, unsigned threads) {
  const LanczosResize resize(image.width, image.height, width, height);
  const std::size_t stride = std::size_t{width} * 3;
  std::vector<std::uint8_t> rgb(stride * height);
  for_each_strip(height, strip_rows(height, threads), [&](std::uint32_t top, std::uint32_t n) {
    resize.resample(image.pixels.data(), std::size_t{image.width} * 4, top, n,
                    rgb.data() + stride * top, stride);
  });
  return rgb;
}

}  // namespace tavelo::audio

#include "screen/jpeg_encoder.hpp"

#include <sched.h>
// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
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

// The compressed bytes, into one malloc'd block made big enough up front for a screenshot and
// grown with realloc (which moves large blocks without copying) when not. libjpeg's own memory
// destination starts at 4 KiB and copies into a fresh block at each doubling.
struct Destination {
  jpeg_destination_mgr base;
  unsigned char* data = nullptr;
  std::size_t capacity = 0;

  Destination() = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  ~Destination() { std::free(data); }

  static Destination& of(j_compress_ptr cinfo) {
    return *reinterpret_cast<Destination*>(cinfo->dest);
  }
  static void init(j_compress_ptr) {}
  static boolean grow(j_compress_ptr cinfo) {
    Destination& d = of(cinfo);
    const std::size_t bigger = d.capacity * 2;
    auto* moved = static_cast<unsigned char*>(std::realloc(d.data, bigger));
    if (moved == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    d.data = moved;
    // libjpeg calls this only when the whole buffer is full.
    d.base.next_output_byte = moved + d.capacity;
    d.base.free_in_buffer = bigger - d.capacity;
    d.capacity = bigger;
    return TRUE;
  }
  static void term(j_compress_ptr) {}

  std::size_t size() const { return capacity - base.free_in_buffer; }
};

// A JPEG file in the malloc'd block its encoder wrote it to (`capacity` bytes long).
struct JpegBytes {
  std::unique_ptr<unsigned char, decltype(&std::free)> data{nullptr, &std::free};
  std::size_t size = 0;
  std::size_t capacity = 0;
  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
  std::vector<std::uint8_t> copy() const { return {data.get(), data.get() + size}; }
};

// Rows are handed to libjpeg a band at a time: one MCU row of 4:2:0, which it needs whole
// before it can downsample and transform it. A band of a screenshot's width stays in cache.
constexpr std::uint32_t kBandRows = 16;

// Where the rows of one JPEG come from.
class RowFeed {
 public:
  virtual ~RowFeed() = default;
  // The addresses of rows `y` to `y + n` (n at most kBandRows) into `rows`, valid until the next
  // call. Runs inside libjpeg's error jump: it must not throw.
  virtual void rows(std::uint32_t y, std::uint32_t n, JSAMPROW* rows) noexcept = 0;
};

// Rows already in memory, `stride` bytes apart.
class StoredRows final : public RowFeed {
 public:
  StoredRows(const std::uint8_t* pixels, std::size_t stride) : pixels_(pixels), stride_(stride) {}
  void rows(std::uint32_t y, std::uint32_t n, JSAMPROW* rows) noexcept override {
    for (std::uint32_t i = 0; i < n; ++i) {
      rows[i] = const_cast<JSAMPROW>(pixels_ + stride_ * (y + i));
    }
  }

 private:
  const std::uint8_t* pixels_;
  std::size_t stride_;
};

// What one strip is worked in: its band of resampled rows, the resize's scratch row and the block
// its JPEG is written to. An encoder keeps them from one screenshot to the next: fresh blocks of
// these sizes come from the kernel as untouched pages, and faulting them in again for every
// screenshot costs about a third of the resize.
struct StripBuffers {
  // Written before they are read: not cleared first.
  std::unique_ptr<std::uint8_t[]> band;
  std::size_t band_bytes = 0;
  std::unique_ptr<std::uint8_t[]> scratch;
  std::size_t scratch_bytes = 0;
  JpegBytes jpeg;

  static std::uint8_t* at_least(std::unique_ptr<std::uint8_t[]>& block, std::size_t& have,
                                std::size_t bytes) {
    if (have < bytes) {
      block.reset(new std::uint8_t[bytes]);
      have = bytes;
    }
    return block.get();
  }
};

// Rows resampled one band at a time as the JPEG takes them, from output row `top` on, as RGBX:
// the resize's stores stay whole pixels and libjpeg reads them without a copy.
class ResampledRows final : public RowFeed {
 public:
  ResampledRows(const LanczosResize& resize, const RgbaImage& image, std::uint32_t top,
                std::uint32_t width, StripBuffers& buffers)
      : resize_(resize),
        image_(image),
        top_(top),
        stride_(std::size_t{width} * 4),
        band_(StripBuffers::at_least(buffers.band, buffers.band_bytes, stride_ * kBandRows)),
        scratch_(StripBuffers::at_least(buffers.scratch, buffers.scratch_bytes,
                                        resize.scratch_bytes())),
        scratch_bytes_(resize.scratch_bytes()) {}

  void rows(std::uint32_t y, std::uint32_t n, JSAMPROW* rows) noexcept override {
    resize_.resample(image_.pixels.data(), std::size_t{image_.width} * 4, top_ + y, n, band_,
                     stride_, LanczosPixels::rgbx, {scratch_, scratch_bytes_});
    for (std::uint32_t i = 0; i < n; ++i) rows[i] = band_ + stride_ * i;
  }

 private:
  const LanczosResize& resize_;
  const RgbaImage& image_;
  std::uint32_t top_;
  std::size_t stride_;
  std::uint8_t* band_;
  std::uint8_t* scratch_;
  std::size_t scratch_bytes_;
};

// The pixels' layout as libjpeg is told it.
struct InputPixels {
  J_COLOR_SPACE space;
  int components;
};
constexpr InputPixels kRgb{JCS_RGB, 3};
constexpr InputPixels kRgbx{JCS_EXT_RGBX, 4};

// The whole compression between setjmp and its last longjmp holds only trivially destructible
// locals, so a jump out of libjpeg skips no destructor.
bool compress(jpeg_compress_struct& cinfo, ErrorManager& errors, Destination& destination,
              RowFeed& feed, InputPixels pixels, std::uint32_t width, std::uint32_t height,
              int quality) {
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  cinfo.dest = &destination.base;
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = pixels.components;
  cinfo.in_color_space = pixels.space;
  // YCbCr, 2x2 luma sampling (4:2:0), baseline, standard tables, the integer DCT: each step on
  // libjpeg-turbo's vector code, the colour conversion from RGBX too.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = FALSE;  // every strip must use the same tables to be joined
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[kBandRows];
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint32_t n = std::min(kBandRows, cinfo.image_height - cinfo.next_scanline);
    feed.rows(cinfo.next_scanline, n, rows);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

// Writes into `block` where it is big enough for the estimate, into a new block otherwise.
std::expected<JpegBytes, std::string> encode(RowFeed& feed, InputPixels pixels,
                                             std::uint32_t width, std::uint32_t height,
                                             int quality, JpegBytes block = {}) {
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error_exit;
  errors.base.output_message = on_output_message;
  // At quality 80 a screen's JPEG takes well under a byte per pixel; a header's worth beside.
  Destination destination;
  const std::size_t estimate = std::size_t{width} * height / 2 + 4096;
  if (block.data && block.capacity >= estimate) {
    destination.capacity = block.capacity;
    destination.data = block.data.release();
  } else {
    block.data.reset();
    destination.capacity = estimate;
    destination.data = static_cast<unsigned char*>(std::malloc(destination.capacity));
  }
  if (destination.data == nullptr) return std::unexpected(std::string("out of memory"));
  destination.base = {destination.data, destination.capacity, &Destination::init,
                      &Destination::grow, &Destination::term};
  const bool written = compress(cinfo, errors, destination, feed, pixels, width, height, quality);
  jpeg_destroy_compress(&cinfo);
  if (!written) return std::unexpected(std::string(errors.message));
  JpegBytes out;
  out.size = destination.size();
  out.capacity = destination.capacity;
  out.data.reset(std::exchange(destination.data, nullptr));
  return out;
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
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0 ||
        image.pixels.size() < std::size_t{image.width} * image.height * 4) {
      return std::unexpected(std::string("no pixels to write"));
    }
    const bool same_size = width == image.width && height == image.height;
    std::shared_ptr<const LanczosResize> resize;
    if (!same_size) resize = tables(image.width, image.height, width, height);

    // Each strip is resampled band by band into its JPEG on its own thread; an image of the
    // output size goes in as it is, its alpha read as the unused fourth byte.
    const std::uint32_t rows = strip_rows(height, threads_);
    const std::size_t count = (height + rows - 1) / rows;
    std::vector<StripBuffers> buffers = take_buffers(count);
    // Each strip's entry is set by its work, whichever way it ends.
    std::vector<std::expected<JpegBytes, std::string>> jpegs(count);
    for_each_strip(height, rows, [&](std::uint32_t top, std::uint32_t n) {
      auto& jpeg = jpegs[top / rows];
      StripBuffers& own = buffers[top / rows];
      try {
        if (same_size) {
          StoredRows feed(image.pixels.data() + std::size_t{width} * 4 * top,
                          std::size_t{width} * 4);
          jpeg = encode(feed, kRgbx, width, n, quality, std::move(own.jpeg));
        } else {
          ResampledRows feed(*resize, image, top, width, own);
          jpeg = encode(feed, kRgbx, width, n, quality, std::move(own.jpeg));
        }
      } catch (const std::exception& e) {
        // A strip's thread must not end the process; its failure is the image's.
        jpeg = std::unexpected(std::string(e.what()));
      }
    });

    std::vector<std::span<const std::uint8_t>> strips;
    for (const auto& jpeg : jpegs) {
      if (!jpeg) return std::unexpected(jpeg.error());
      strips.push_back(jpeg->bytes());
    }
    auto joined = strips.size() == 1
                      ? std::expected<std::vector<std::uint8_t>, std::string>(jpegs.front()->copy())
                      : join_jpeg_strips(strips);
    // The strips' bytes are copied out: their blocks serve the next screenshot.
    for (std::size_t i = 0; i < count; ++i) buffers[i].jpeg = std::move(*jpegs[i]);
    keep_buffers(std::move(buffers));
    if (joined) return joined;
    // Not expected from one encoder with one set of settings; then the image goes in one pass.
    return encode_rgb_jpeg(screenshot_rgb(image, width, height, threads_), width, height,
                           quality);
  }

  void release_kept() override {
    std::vector<StripBuffers> buffers;
    std::shared_ptr<const LanczosResize> resize;
    {
      std::lock_guard lock(mutex_);
      buffers = std::move(kept_);
      kept_.clear();
      resize = std::move(tables_);
      tables_sizes_ = {};
    }
  }  // freed here, outside the lock

 private:
  // The strip buffers of the last screenshot, as many as this one has strips. A screenshot taken
  // while another is being encoded makes buffers of its own.
  std::vector<StripBuffers> take_buffers(std::size_t count) {
    std::vector<StripBuffers> taken;
    {
      std::lock_guard lock(mutex_);
      taken = std::move(kept_);
      kept_.clear();
    }
    taken.resize(count);
    return taken;
  }
  void keep_buffers(std::vector<StripBuffers> buffers) {
    std::lock_guard lock(mutex_);
    kept_ = std::move(buffers);
  }

  // The resize's weights for these sizes: the last ones made, as a screen keeps its size from one
  // screenshot to the next.
  std::shared_ptr<const LanczosResize> tables(std::uint32_t in_width, std::uint32_t in_height,
                                              std::uint32_t out_width, std::uint32_t out_height) {
    const std::array<std::uint32_t, 4> sizes{in_width, in_height, out_width, out_height};
    std::lock_guard lock(mutex_);
    if (!tables_ || sizes != tables_sizes_) {
      tables_ = std::make_shared<const LanczosResize>(in_width, in_height, out_width, out_height);
      tables_sizes_ = sizes;
    }
    return tables_;
  }

  unsigned threads_;
  std::mutex mutex_;
  std::shared_ptr<const LanczosResize> tables_;
  std::array<std::uint32_t, 4> tables_sizes_{};
  std::vector<StripBuffers> kept_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgb_jpeg(
    std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, int quality) {
  if (width == 0 || height == 0 || rgb.size() < std::size_t{width} * height * 3)
    return std::unexpected(std::string("no pixels to write"));
  StoredRows feed(rgb.data(), std::size_t{width} * 3);
  auto jpeg = encode(feed, kRgb, width, height, quality);
  if (!jpeg) return std::unexpected(jpeg.error());
  return jpeg->copy();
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

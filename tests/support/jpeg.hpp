#pragma once
// Decoding a JPEG in tests, with libjpeg-turbo: its size, colour components and pixels, or the
// decoder's message.

// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tavelo::testing {

struct DecodedJpeg {
  int width = 0, height = 0, bands = 0;
  std::vector<std::uint8_t> pixels;  // `bands` bytes per pixel, rows top to bottom
  std::string error;                 // empty when it decoded
};

namespace detail {
struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

inline void jpeg_error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Between setjmp and the last longjmp only trivially destructible locals live.
inline bool decompress(jpeg_decompress_struct& cinfo, JpegErrors& errors, const std::uint8_t* data,
                       std::size_t size, DecodedJpeg& out) {
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.bands = cinfo.output_components;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * out.bands);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        out.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * out.bands;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}
}  // namespace detail

inline DecodedJpeg decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  DecodedJpeg out;
  jpeg_decompress_struct cinfo{};
  detail::JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = detail::jpeg_error_exit;
  const bool ok = detail::decompress(cinfo, errors, jpeg.data(), jpeg.size(), out);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) {
    out = DecodedJpeg{};
    out.error = errors.message;
  }
  return out;
}

}  // namespace tavelo::testing

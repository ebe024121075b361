#pragma once
// The screenshot's Lanczos3 resize: RGBA in, RGB (or RGBX) out, each output value the weighted
// sum of the source values within three output pixels of its centre (centres aligned: source
// x = (x + 0.5) * factor - 0.5, edges repeated), with exact weights for each output row and
// column in 14-bit fixed point. Vector loops (SSE2, and AVX2 where the processor has it, chosen
// at run time) give exactly the bytes of the plain loops. Any band of output rows can be
// computed on its own, so strips of an image run on several threads at once. (libvips' own
// reduce has a vector path only for its vertical pass, with 6-bit weights; its horizontal pass
// cost more than the rest of the screenshot together.)

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavelo::audio {

// The loops a pass can run: all give the same bytes. `best` is the widest this processor runs.
enum class LanczosPath { plain, sse2, avx2, best };

// The paths this processor runs, `plain` first; tests compare each with it.
std::vector<LanczosPath> lanczos_paths();

// What the horizontal pass writes per pixel: R, G, B; or R, G, B and a fourth byte of no
// meaning (libjpeg-turbo's RGBX input, read without a copy).
enum class LanczosPixels { rgb, rgbx };

// The weights of every output column for resampling `in_width` columns to `out_width`.
class LanczosColumns {
 public:
  LanczosColumns(std::uint32_t in_width, std::uint32_t out_width);

  std::uint32_t in_width() const { return in_width_; }
  std::uint32_t out_width() const { return out_width_; }

  // `rows` rows of `in_width` RGBA pixels (`in_stride` bytes apart) to rows of `out_width`
  // pixels (`out_stride` bytes apart).
  void resample(const std::uint8_t* in, std::size_t in_stride, std::uint8_t* out,
                std::size_t out_stride, std::uint32_t rows,
                LanczosPixels pixels = LanczosPixels::rgb,
                LanczosPath path = LanczosPath::best) const;

 private:
  std::uint32_t in_width_;
  std::uint32_t out_width_;
  std::vector<std::uint32_t> first_;     // per output column: the first source column it reads
  std::vector<std::uint32_t> count_;     // and how many
  std::vector<std::uint32_t> at_;        // where its weights start in weights_
  std::vector<std::int16_t> weights_;    // in fixed point, adding up to exactly one
  std::vector<std::uint32_t> lanes_at_;  // where its weights start in lanes_
  std::vector<std::int16_t> lanes_;      // the same, laid out for the vector paths
};

// The weights of every output row for resampling `in_height` rows to `out_height`.
class LanczosRows {
 public:
  LanczosRows(std::uint32_t in_height, std::uint32_t out_height);

  std::uint32_t in_height() const { return in_height_; }
  std::uint32_t out_height() const { return out_height_; }

  // Output row `y` (`bytes` bytes: the source rows' width in bytes, whatever their pixels) from
  // the source rows, `in_stride` bytes apart.
  void resample_row(const std::uint8_t* in, std::size_t in_stride, std::size_t bytes,
                    std::uint32_t y, std::uint8_t* out,
                    LanczosPath path = LanczosPath::best) const;

 private:
  std::uint32_t in_height_;
  std::uint32_t out_height_;
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> count_;
  std::vector<std::uint32_t> at_;
  std::vector<std::int16_t> weights_;
  std::vector<std::uint32_t> pairs_at_;
  std::vector<std::int32_t> pairs_;  // two weights per value, as the vector paths take them
};

// Both passes, rows first (with 8-bit values between the passes): an RGBA image of `in_width`
// by `in_height` to RGB (or RGBX) of `out_width` by `out_height`, any band of output rows at a
// time.
class LanczosResize {
 public:
  LanczosResize(std::uint32_t in_width, std::uint32_t in_height, std::uint32_t out_width,
                std::uint32_t out_height);

  // The room `resample` needs between the passes.
  std::size_t scratch_bytes() const { return std::size_t{columns_.in_width()} * 4; }

  // Output rows `top` to `top + rows` into `out` (`out_stride` bytes apart) from the whole
  // source image `in` (`in_stride` bytes apart), with `scratch` (at least `scratch_bytes()`)
  // between the passes. Allocates nothing.
  void resample(const std::uint8_t* in, std::size_t in_stride, std::uint32_t top,
                std::uint32_t rows, std::uint8_t* out, std::size_t out_stride,
                LanczosPixels pixels, std::span<std::uint8_t> scratch) const;

  // The same with scratch of its own, as RGB.
  void resample(const std::uint8_t* in, std::size_t in_stride, std::uint32_t top,
                std::uint32_t rows, std::uint8_t* out, std::size_t out_stride) const;

 private:
  LanczosColumns columns_;
  LanczosRows rows_;
};

}  // namespace tavelo::audio

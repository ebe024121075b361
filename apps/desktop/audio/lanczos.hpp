#pragma once
// The horizontal pass of the screenshot's Lanczos3 resize: rows of RGBA in, rows of RGB out
// (alpha dropped on the way), each output pixel the weighted sum of the source pixels within
// three output pixels of its centre (centres aligned: source x = (x + 0.5) * factor - 0.5, edges
// repeated), with exact weights for each output column. libvips does the vertical pass; its own
// horizontal pass has no vector path and costs more than everything else together, so this one
// takes its place. It works on independent rows, so strips of an image can run on several
// threads at once.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavelo::audio {

// The weights of every output column for resampling `in_width` columns to `out_width`.
class LanczosColumns {
 public:
  LanczosColumns(std::uint32_t in_width, std::uint32_t out_width);

  std::uint32_t in_width() const { return in_width_; }
  std::uint32_t out_width() const { return out_width_; }

  // `rows` rows of `in_width` RGBA pixels (`in_stride` bytes apart) to rows of `out_width` RGB
  // pixels (`out_stride` bytes apart).
  void resample(const std::uint8_t* in, std::size_t in_stride, std::uint8_t* out,
                std::size_t out_stride, std::uint32_t rows) const;

 private:
  std::uint32_t in_width_;
  std::uint32_t out_width_;
  std::vector<std::uint32_t> first_;     // per output column: the first source column it reads
  std::vector<std::uint32_t> count_;     // and how many
  std::vector<std::uint32_t> at_;        // where its weights start in weights_
  std::vector<std::int16_t> weights_;    // in fixed point, adding up to exactly one
  std::vector<std::uint32_t> lanes_at_;  // where its weights start in lanes_
  std::vector<std::int16_t> lanes_;      // the same, laid out for the vector path
};

}  // namespace tavelo::audio

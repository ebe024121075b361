#include "audio/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavelo::audio {
namespace {

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (std::fabs(x) >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Weights in fixed point with 14 fractional bits: a pixel's sum stays far inside 32 bits, and
// the rounding error of a weight is far below what 8-bit output can show.
constexpr int kShift = 14;
constexpr std::int32_t kRound = 1 << (kShift - 1);
// Taps per step of the vector path.
constexpr std::size_t kGroup = 4;

}  // namespace

LanczosColumns::LanczosColumns(std::uint32_t in_width, std::uint32_t out_width)
    : in_width_(in_width), out_width_(out_width) {
  if (in_width == 0 || out_width == 0) return;
  const double factor = static_cast<double>(in_width) / out_width;
  // Shrinking widens the kernel to three output pixels; enlarging keeps three source pixels.
  const double scale = std::max(1.0, factor);
  const double support = 3.0 * scale;
  const auto last = static_cast<std::int64_t>(in_width) - 1;
  std::vector<double> window;
  std::vector<std::int16_t> fixed;
  for (std::uint32_t x = 0; x < out_width; ++x) {
    const double centre = (x + 0.5) * factor - 0.5;
    std::int64_t first = x;
    if (in_width == out_width) {
      // The kernel is 1 at 0 and 0 at every other whole offset: each column is its own source.
      window.assign(1, 1.0);
    } else {
      const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
      const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
      // Taps beyond an edge read the edge pixel: their weights go to it.
      first = std::clamp<std::int64_t>(lo, 0, last);
      const std::int64_t end = std::clamp<std::int64_t>(hi, 0, last) + 1;
      window.assign(static_cast<std::size_t>(end - first), 0.0);
      for (std::int64_t i = lo; i <= hi; ++i) {
        const double weight = lanczos3((static_cast<double>(i) - centre) / scale);
        window[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last) - first)] += weight;
      }
    }
    double sum = 0.0;
    for (double weight : window) sum += weight;

    // Rounded to fixed point so that they still add up to exactly one: the rounding's remainder
    // goes to the largest weight, so that a flat area stays exactly flat.
    fixed.clear();
    std::int32_t total = 0;
    std::size_t largest = 0;
    for (double weight : window) {
      fixed.push_back(static_cast<std::int16_t>(std::lround(weight / sum * (1 << kShift))));
      total += fixed.back();
      if (fixed.back() > fixed[largest]) largest = fixed.size() - 1;
    }
    fixed[largest] = static_cast<std::int16_t>(fixed[largest] + (1 << kShift) - total);

    // Padded with zero weights to whole groups of four taps for the vector path; where that
    // would read past the row's end, the window starts earlier instead. A row too narrow for
    // that keeps its taps as they are, for the plain path.
    const std::size_t padded = (fixed.size() + kGroup - 1) / kGroup * kGroup;
    if (padded <= in_width) {
      const std::int64_t over = first + static_cast<std::int64_t>(padded) - in_width;
      if (over > 0) {
        fixed.insert(fixed.begin(), static_cast<std::size_t>(over), 0);
        first -= over;
      }
      fixed.resize(padded, 0);
    }

    first_.push_back(static_cast<std::uint32_t>(first));
    count_.push_back(static_cast<std::uint32_t>(fixed.size()));
    at_.push_back(static_cast<std::uint32_t>(weights_.size()));
    lanes_at_.push_back(static_cast<std::uint32_t>(lanes_.size()));
    weights_.insert(weights_.end(), fixed.begin(), fixed.end());
    if (fixed.size() % kGroup == 0) {
      // Per group of taps a, b, c, d: (a, b) four times, then (c, d) four times.
      for (std::size_t t = 0; t < fixed.size(); t += kGroup) {
        for (std::size_t pair = 0; pair < 2; ++pair) {
          for (int lane = 0; lane < 4; ++lane) {
            lanes_.push_back(fixed[t + 2 * pair]);
            lanes_.push_back(fixed[t + 2 * pair + 1]);
          }
        }
      }
    }
  }
}

void LanczosColumns::resample(const std::uint8_t* in, std::size_t in_stride, std::uint8_t* out,
                              std::size_t out_stride, std::uint32_t rows) const {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = in + in_stride * y;
    std::uint8_t* q = out + out_stride * y;
    for (std::uint32_t x = 0; x < out_width_; ++x, q += 3) {
      const std::uint8_t* p = row + std::size_t{first_[x]} * 4;
      const std::uint32_t n = count_[x];
#if defined(__SSE2__)
      if (n % kGroup == 0) {
        const std::int16_t* w = lanes_.data() + lanes_at_[x];
        // Four taps at a time. The four pixels' bytes are interleaved in pairs (a with b, c with
        // d), widened to 16 bits, and multiplied by the matching pairs of weights, which sums
        // each channel of a pair in one step.
        const __m128i zero = _mm_setzero_si128();
        __m128i sum = _mm_set1_epi32(kRound);
        for (std::uint32_t t = 0; t < n; t += 4, p += 16, w += 16) {
          const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          const __m128i acbd = _mm_shuffle_epi32(pixels, _MM_SHUFFLE(3, 1, 2, 0));
          const __m128i pairs = _mm_unpacklo_epi8(acbd, _mm_unpackhi_epi64(acbd, acbd));
          const __m128i ab = _mm_unpacklo_epi8(pairs, zero);
          const __m128i cd = _mm_unpackhi_epi8(pairs, zero);
          const __m128i wab = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
          const __m128i wcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8));
          sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(ab, wab), _mm_madd_epi16(cd, wcd)));
        }
        // To 8 bits with saturation: shift, then pack to 16 and to 8 bits.
        const __m128i shifted = _mm_srai_epi32(sum, kShift);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(shifted, zero), zero);
        const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
        q[0] = static_cast<std::uint8_t>(packed);
        q[1] = static_cast<std::uint8_t>(packed >> 8);
        q[2] = static_cast<std::uint8_t>(packed >> 16);
        continue;
      }
#endif
      const std::int16_t* w = weights_.data() + at_[x];
      std::int32_t r = kRound, g = kRound, b = kRound;
      for (std::uint32_t t = 0; t < n; ++t, p += 4) {
        r += p[0] * w[t];
        g += p[1] * w[t];
        b += p[2] * w[t];
      }
      q[0] = static_cast<std::uint8_t>(std::clamp(r >> kShift, 0, 255));
      q[1] = static_cast<std::uint8_t>(std::clamp(g >> kShift, 0, 255));
      q[2] = static_cast<std::uint8_t>(std::clamp(b >> kShift, 0, 255));
    }
  }
}

}  // namespace tavelo::audio

#include "screen/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVELO_LANCZOS_X86 1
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

// The taps of output sample `o` when `in_size` samples become `out_size`: the first source
// sample it reads and the weights of it and the ones after it, in fixed point.
std::int64_t taps_of(std::uint32_t in_size, std::uint32_t out_size, std::uint32_t o,
                     std::vector<double>& window, std::vector<std::int16_t>& fixed) {
  const double factor = static_cast<double>(in_size) / out_size;
  std::int64_t first = o;
  if (in_size == out_size) {
    // The kernel is 1 at 0 and 0 at every other whole offset: each sample is its own source.
    window.assign(1, 1.0);
  } else {
    // Shrinking widens the kernel to three output samples; enlarging keeps three source ones.
    const double scale = std::max(1.0, factor);
    const double support = 3.0 * scale;
    const auto last = static_cast<std::int64_t>(in_size) - 1;
    const double centre = (o + 0.5) * factor - 0.5;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    // Taps beyond an edge read the edge sample: their weights go to it.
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
  return first;
}


// The tables of one horizontal pass, for the loops below.
struct ColumnTables {
  std::uint32_t out_width;
  const std::uint32_t* first;
  const std::uint32_t* count;
  const std::uint32_t* at;
  const std::int16_t* weights;
  const std::uint32_t* lanes_at;
  const std::int16_t* lanes;
};

// One output pixel's sums, rounded, shifted and saturated as the vector paths' packs do.
template <int Channels>
void store_pixel(std::uint8_t* q, std::int32_t r, std::int32_t g, std::int32_t b) {
  q[0] = static_cast<std::uint8_t>(std::clamp(r >> kShift, 0, 255));
  q[1] = static_cast<std::uint8_t>(std::clamp(g >> kShift, 0, 255));
  q[2] = static_cast<std::uint8_t>(std::clamp(b >> kShift, 0, 255));
  if constexpr (Channels == 4) q[3] = 0;
}

template <int Channels>
void store_packed(std::uint8_t* q, std::uint32_t packed) {
  if constexpr (Channels == 4) {
    std::memcpy(q, &packed, 4);
  } else {
    q[0] = static_cast<std::uint8_t>(packed);
    q[1] = static_cast<std::uint8_t>(packed >> 8);
    q[2] = static_cast<std::uint8_t>(packed >> 16);
  }
}

template <int Channels>
void column_plain(const ColumnTables& c, const std::uint8_t* row, std::uint32_t x,
                  std::uint8_t* q) {
  const std::uint8_t* p = row + std::size_t{c.first[x]} * 4;
  const std::int16_t* w = c.weights + c.at[x];
  const std::uint32_t n = c.count[x];
  std::int32_t r = kRound, g = kRound, b = kRound;
  for (std::uint32_t t = 0; t < n; ++t, p += 4) {
    r += p[0] * w[t];
    g += p[1] * w[t];
    b += p[2] * w[t];
  }
  store_pixel<Channels>(q, r, g, b);
}

template <int Channels>
void columns_plain(const ColumnTables& c, const std::uint8_t* row, std::uint8_t* q) {
  for (std::uint32_t x = 0; x < c.out_width; ++x, q += Channels) column_plain<Channels>(c, row, x, q);
}

#if defined(__SSE2__)
template <int Channels>
void columns_sse2(const ColumnTables& c, const std::uint8_t* row, std::uint8_t* q) {
  const __m128i zero = _mm_setzero_si128();
  for (std::uint32_t x = 0; x < c.out_width; ++x, q += Channels) {
    const std::uint32_t n = c.count[x];
    if (n % kGroup != 0) {
      column_plain<Channels>(c, row, x, q);
      continue;
    }
    const std::uint8_t* p = row + std::size_t{c.first[x]} * 4;
    const std::int16_t* w = c.lanes + c.lanes_at[x];
    // Four taps at a time. The four pixels' bytes are interleaved in pairs (a with b, c with
    // d), widened to 16 bits, and multiplied by the matching pairs of weights, which sums each
    // channel of a pair in one step.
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
    store_packed<Channels>(q, static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)));
  }
}
#endif

#if defined(TAVELO_LANCZOS_X86)
// The same four taps per step in half the instructions: one byte shuffle puts the pairs side by
// side and one widening gives all sixteen values, against the same sixteen weights.
template <int Channels>
__attribute__((target("avx2"))) void columns_avx2(const ColumnTables& c, const std::uint8_t* row,
                                                  std::uint8_t* q) {
  const __m128i order = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m128i round = _mm_set1_epi32(kRound);
  const __m128i zero = _mm_setzero_si128();
  for (std::uint32_t x = 0; x < c.out_width; ++x, q += Channels) {
    const std::uint32_t n = c.count[x];
    if (n % kGroup != 0) {
      column_plain<Channels>(c, row, x, q);
      continue;
    }
    const std::uint8_t* p = row + std::size_t{c.first[x]} * 4;
    const std::int16_t* w = c.lanes + c.lanes_at[x];
    __m256i sum = _mm256_setzero_si256();
    for (std::uint32_t t = 0; t < n; t += 4, p += 16, w += 16) {
      const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m256i pairs = _mm256_cvtepu8_epi16(_mm_shuffle_epi8(pixels, order));
      const __m256i weights = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, weights));
    }
    // The (a, b) sums and the (c, d) sums, then as above.
    const __m128i total = _mm_add_epi32(
        _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)), round);
    const __m128i shifted = _mm_srai_epi32(total, kShift);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(shifted, zero), zero);
    store_packed<Channels>(q, static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)));
  }
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

LanczosPath resolve(LanczosPath path) {
#if defined(TAVELO_LANCZOS_X86)
  if (path == LanczosPath::avx2 && has_avx2()) return path;
#endif
#if defined(__SSE2__)
  if (path == LanczosPath::sse2) return path;
#endif
  if (path == LanczosPath::plain) return path;
#if defined(TAVELO_LANCZOS_X86)
  if (has_avx2()) return LanczosPath::avx2;
#endif
#if defined(__SSE2__)
  return LanczosPath::sse2;
#else
  return LanczosPath::plain;
#endif
}

template <int Channels>
void columns_row(LanczosPath path, const ColumnTables& c, const std::uint8_t* row,
                 std::uint8_t* q) {
  switch (path) {
#if defined(TAVELO_LANCZOS_X86)
    case LanczosPath::avx2:
      columns_avx2<Channels>(c, row, q);
      return;
#endif
#if defined(__SSE2__)
    case LanczosPath::sse2:
      columns_sse2<Channels>(c, row, q);
      return;
#endif
    default:
      columns_plain<Channels>(c, row, q);
  }
}

// The vertical pass over bytes [i, bytes) of a row, one source row after another.
void rows_plain(const std::uint8_t* source, std::size_t in_stride, std::size_t i,
                std::size_t bytes, const std::int16_t* w, std::uint32_t n, std::uint8_t* out) {
  for (; i < bytes; ++i) {
    std::int32_t sum = kRound;
    for (std::uint32_t t = 0; t < n; ++t) sum += source[in_stride * t + i] * w[t];
    out[i] = static_cast<std::uint8_t>(std::clamp(sum >> kShift, 0, 255));
  }
}

#if defined(__SSE2__)
// Sixteen bytes of the row at a time, two source rows per step: their bytes interleaved,
// widened to 16 bits and multiplied by the pair of weights, which sums the two in one step.
// Returns where it stopped.
std::size_t rows_sse2(const std::uint8_t* source, std::size_t in_stride, std::size_t i,
                      std::size_t bytes, const std::int32_t* pairs, std::uint32_t n,
                      std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= bytes; i += 16) {
    __m128i s0 = _mm_set1_epi32(kRound), s1 = s0, s2 = s0, s3 = s0;
    const std::uint8_t* row = source + i;
    for (std::uint32_t t = 0; t < n; t += 2, row += 2 * in_stride) {
      const __m128i wab = _mm_set1_epi32(pairs[t / 2]);
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + in_stride));
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wab));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wab));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wab));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wab));
    }
    const __m128i low = _mm_packs_epi32(_mm_srai_epi32(s0, kShift), _mm_srai_epi32(s1, kShift));
    const __m128i high = _mm_packs_epi32(_mm_srai_epi32(s2, kShift), _mm_srai_epi32(s3, kShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
  return i;
}
#endif

#if defined(TAVELO_LANCZOS_X86)
// The same on 32 bytes at a time: each 16-byte half goes through exactly the steps above.
__attribute__((target("avx2"))) std::size_t rows_avx2(const std::uint8_t* source,
                                                      std::size_t in_stride, std::size_t i,
                                                      std::size_t bytes,
                                                      const std::int32_t* pairs, std::uint32_t n,
                                                      std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 32 <= bytes; i += 32) {
    __m256i s0 = _mm256_set1_epi32(kRound), s1 = s0, s2 = s0, s3 = s0;
    const std::uint8_t* row = source + i;
    for (std::uint32_t t = 0; t < n; t += 2, row += 2 * in_stride) {
      const __m256i wab = _mm256_set1_epi32(pairs[t / 2]);
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + in_stride));
      const __m256i lo = _mm256_unpacklo_epi8(a, b);
      const __m256i hi = _mm256_unpackhi_epi8(a, b);
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wab));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wab));
      s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wab));
      s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wab));
    }
    const __m256i low =
        _mm256_packs_epi32(_mm256_srai_epi32(s0, kShift), _mm256_srai_epi32(s1, kShift));
    const __m256i high =
        _mm256_packs_epi32(_mm256_srai_epi32(s2, kShift), _mm256_srai_epi32(s3, kShift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(low, high));
  }
  return i;
}
#endif

}  // namespace

std::vector<LanczosPath> lanczos_paths() {
  std::vector<LanczosPath> paths{LanczosPath::plain};
#if defined(__SSE2__)
  paths.push_back(LanczosPath::sse2);
#endif
#if defined(TAVELO_LANCZOS_X86)
  if (has_avx2()) paths.push_back(LanczosPath::avx2);
#endif
  return paths;
}

LanczosColumns::LanczosColumns(std::uint32_t in_width, std::uint32_t out_width)
    : in_width_(in_width), out_width_(out_width) {
  if (in_width == 0 || out_width == 0) return;
  std::vector<double> window;
  std::vector<std::int16_t> fixed;
  for (std::uint32_t x = 0; x < out_width; ++x) {
    std::int64_t first = taps_of(in_width, out_width, x, window, fixed);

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
                              std::size_t out_stride, std::uint32_t rows, LanczosPixels pixels,
                              LanczosPath path) const {
  const bool rgbx = pixels == LanczosPixels::rgbx;
  if (in_width_ == out_width_) {
    // Each column is its own source: alpha is dropped (or left as the fourth byte) and nothing
    // else changes.
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint8_t* p = in + in_stride * y;
      std::uint8_t* q = out + out_stride * y;
      if (rgbx) {
        std::memcpy(q, p, std::size_t{out_width_} * 4);
        continue;
      }
      for (std::uint32_t x = 0; x < out_width_; ++x, p += 4, q += 3) {
        q[0] = p[0];
        q[1] = p[1];
        q[2] = p[2];
      }
    }
    return;
  }
  const ColumnTables tables{out_width_, first_.data(),    count_.data(), at_.data(),
                            weights_.data(), lanes_at_.data(), lanes_.data()};
  path = resolve(path);
  for (std::uint32_t y = 0; y < rows; ++y) {
    if (rgbx) {
      columns_row<4>(path, tables, in + in_stride * y, out + out_stride * y);
    } else {
      columns_row<3>(path, tables, in + in_stride * y, out + out_stride * y);
    }
  }
}

LanczosRows::LanczosRows(std::uint32_t in_height, std::uint32_t out_height)
    : in_height_(in_height), out_height_(out_height) {
  if (in_height == 0 || out_height == 0) return;
  std::vector<double> window;
  std::vector<std::int16_t> fixed;
  for (std::uint32_t y = 0; y < out_height; ++y) {
    std::int64_t first = taps_of(in_height, out_height, y, window, fixed);
    // Padded with a zero weight to an even number of taps for the vector path, as the columns
    // are (an image one row high keeps its single tap, for the plain path).
    if (fixed.size() % 2 != 0 && fixed.size() < in_height) {
      if (first + static_cast<std::int64_t>(fixed.size()) < in_height) {
        fixed.push_back(0);
      } else {
        fixed.insert(fixed.begin(), 0);
        --first;
      }
    }
    first_.push_back(static_cast<std::uint32_t>(first));
    count_.push_back(static_cast<std::uint32_t>(fixed.size()));
    at_.push_back(static_cast<std::uint32_t>(weights_.size()));
    weights_.insert(weights_.end(), fixed.begin(), fixed.end());
    // The same, two at a time as the vector path multiplies them.
    pairs_at_.push_back(static_cast<std::uint32_t>(pairs_.size()));
    for (std::size_t t = 0; t + 1 < fixed.size(); t += 2) {
      pairs_.push_back(static_cast<std::int32_t>(
          (static_cast<std::uint32_t>(static_cast<std::uint16_t>(fixed[t + 1])) << 16) |
          static_cast<std::uint16_t>(fixed[t])));
    }
  }
}

void LanczosRows::resample_row(const std::uint8_t* in, std::size_t in_stride, std::size_t bytes,
                               std::uint32_t y, std::uint8_t* out, LanczosPath path) const {
  const std::uint8_t* source = in + in_stride * first_[y];
  const std::uint32_t n = count_[y];
  std::size_t i = 0;
  path = resolve(path);
  if (n % 2 == 0) {
    const std::int32_t* pairs = pairs_.data() + pairs_at_[y];
#if defined(TAVELO_LANCZOS_X86)
    if (path == LanczosPath::avx2) i = rows_avx2(source, in_stride, i, bytes, pairs, n, out);
#endif
#if defined(__SSE2__)
    if (path != LanczosPath::plain) i = rows_sse2(source, in_stride, i, bytes, pairs, n, out);
#endif
  }
  rows_plain(source, in_stride, i, bytes, weights_.data() + at_[y], n, out);
}

LanczosResize::LanczosResize(std::uint32_t in_width, std::uint32_t in_height,
                             std::uint32_t out_width, std::uint32_t out_height)
    : columns_(in_width, out_width), rows_(in_height, out_height) {}

void LanczosResize::resample(const std::uint8_t* in, std::size_t in_stride, std::uint32_t top,
                             std::uint32_t rows, std::uint8_t* out, std::size_t out_stride,
                             LanczosPixels pixels, std::span<std::uint8_t> scratch) const {
  if (rows_.in_height() == rows_.out_height()) {
    columns_.resample(in + in_stride * top, in_stride, out, out_stride, rows, pixels);
    return;
  }
  const std::size_t bytes = std::size_t{columns_.in_width()} * 4;
  for (std::uint32_t y = 0; y < rows; ++y) {
    rows_.resample_row(in, in_stride, bytes, top + y, scratch.data());
    columns_.resample(scratch.data(), bytes, out + out_stride * y, out_stride, 1, pixels);
  }
}

void LanczosResize::resample(const std::uint8_t* in, std::size_t in_stride, std::uint32_t top,
                             std::uint32_t rows, std::uint8_t* out, std::size_t out_stride) const {
  std::vector<std::uint8_t> scratch(scratch_bytes());
  resample(in, in_stride, top, rows, out, out_stride, LanczosPixels::rgb, scratch);
}

}  // namespace tavelo::audio

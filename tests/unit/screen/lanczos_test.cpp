// The horizontal Lanczos3 pass against a plain double-precision one, on random rows: every
// width pair that matters (the screens' factors, windows cut at both edges, rows narrower than
// the vector path's groups, one column), and the properties that must hold exactly.
#include "screen/lanczos.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reference_lanczos.hpp"

namespace tavelo::audio {
namespace {

// random_rows pads each row with 12 bytes, so code that took stride to be 4 * width would read the
// wrong pixels.
struct Rows {
  std::uint32_t width, height;
  std::size_t stride;  // bytes from one row to the next, beyond 4 * width where given
  std::vector<std::uint8_t> pixels;
};

// A seeded mt19937 makes the bytes, padding included, the same on every run.
Rows random_rows(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  Rows rows{width, height, std::size_t{width} * 4 + 12, {}};
  rows.pixels.resize(rows.stride * height);
  std::mt19937 random(seed);
  for (auto& byte : rows.pixels) byte = static_cast<std::uint8_t>(random());
  return rows;
}

// Output rows are 3 bytes per pixel plus 5 spare bytes filled with 0xee. After the spare bytes are
// checked, packed keeps only the out_width * 3 pixel bytes of each row.
std::vector<std::uint8_t> resample(const Rows& in, std::uint32_t out_width) {
  const LanczosColumns columns(in.width, out_width);
  const std::size_t out_stride = std::size_t{out_width} * 3 + 5;
  std::vector<std::uint8_t> out(out_stride * in.height, 0xee);
  columns.resample(in.pixels.data(), in.stride, out.data(), out_stride, in.height);
  // The bytes between rows are left alone.
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::size_t i = std::size_t{out_width} * 3; i < out_stride; ++i) {
      EXPECT_EQ(out[y * out_stride + i], 0xee) << "row " << y;
    }
  }
  std::vector<std::uint8_t> packed;
  for (std::uint32_t y = 0; y < in.height; ++y) {
    packed.insert(packed.end(), out.begin() + static_cast<std::ptrdiff_t>(y * out_stride),
                  out.begin() + static_cast<std::ptrdiff_t>(y * out_stride + out_width * 3));
  }
  return packed;
}

struct WidthCase {
  std::uint32_t in, out;
};

class LanczosColumnsTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(LanczosColumnsTest, MatchesAPlainLanczos3ToTheNearestLevel) {
  const auto [in_width, out_width] = GetParam();
  // The seed depends on both widths, so each case gets its own data, and that data repeats from
  // run to run.
  const Rows in = random_rows(in_width, 3, in_width * 31 + out_width);
  const auto got = resample(in, out_width);

  // Drops the 12 padding bytes of each row, giving the reference rows of exactly 4 * in_width
  // bytes.
  std::vector<std::uint8_t> packed;
  for (std::uint32_t y = 0; y < in.height; ++y) {
    packed.insert(packed.end(), in.pixels.begin() + static_cast<std::ptrdiff_t>(y * in.stride),
                  in.pixels.begin() + static_cast<std::ptrdiff_t>(y * in.stride + in_width * 4));
  }
  testing::Plane source =
      testing::rgb_plane(packed, static_cast<int>(in_width), static_cast<int>(in.height));
  const testing::Plane want = testing::lanczos_pass(source, static_cast<int>(out_width), true);
  ASSERT_EQ(got.size(), want.values.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Random bytes overshoot both ends: the result saturates there.
    const double exact = std::clamp(want.values[i], 0.0, 255.0);
    // Allows one level of difference, since the result is whole bytes while the reference values
    // are doubles clamped to 0 to 255.
    ASSERT_LE(std::fabs(got[i] - exact), 1.0) << "value " << i << " of " << got.size();
  }
}

// The names become "384to192" and so on; 2048 to 1 and 1 to 1 cover a single output column.
INSTANTIATE_TEST_SUITE_P(
    Widths, LanczosColumnsTest,
    ::testing::Values(WidthCase{384, 192}, WidthCase{320, 240}, WidthCase{302, 191},
                      WidthCase{1921, 1919}, WidthCase{2048, 1}, WidthCase{40, 7}, WidthCase{9, 4},
                      WidthCase{3, 2}, WidthCase{2, 1}, WidthCase{1, 1}, WidthCase{64, 64}),
    [](const auto& info) {
      return std::to_string(info.param.in) + "to" + std::to_string(info.param.out);
    });

// Every vector path gives exactly the plain loop's bytes, random bytes saturating at both ends
// included, in RGB and in RGBX (whose fourth byte means nothing).
TEST_P(LanczosColumnsTest, EveryPathGivesThePlainBytes) {
  const auto [in_width, out_width] = GetParam();
  const Rows in = random_rows(in_width, 5, in_width * 7 + out_width);
  const LanczosColumns columns(in_width, out_width);
  // For RGBX, every fourth output byte is dropped before comparing, so only the three colour bytes
  // of each pixel must match.
  auto run = [&](LanczosPixels pixels, LanczosPath path) {
    const std::size_t channels = pixels == LanczosPixels::rgbx ? 4 : 3;
    std::vector<std::uint8_t> out(std::size_t{out_width} * channels * in.height);
    columns.resample(in.pixels.data(), in.stride, out.data(), std::size_t{out_width} * channels,
                     in.height, pixels, path);
    if (channels == 4) {
      std::vector<std::uint8_t> rgb;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 4 != 3) rgb.push_back(out[i]);
      }
      return rgb;
    }
    return out;
  };
  // The plain path in RGB is the reference that every path in both layouts must match byte for
  // byte.
  const auto plain = run(LanczosPixels::rgb, LanczosPath::plain);
  for (const LanczosPath path : lanczos_paths()) {
    for (const LanczosPixels pixels : {LanczosPixels::rgb, LanczosPixels::rgbx}) {
      const auto got = run(pixels, path);
      ASSERT_EQ(got.size(), plain.size());
      const auto differs = std::mismatch(got.begin(), got.end(), plain.begin());
      EXPECT_TRUE(differs.first == got.end())
          << "path " << static_cast<int>(path) << (pixels == LanczosPixels::rgbx ? " RGBX" : " RGB")
          << ": value " << (differs.first - got.begin()) << " differs";
    }
  }
}

// lanczos_paths must list plain first. SSE2 must be listed when the build has it, and AVX2 when
// the running CPU reports it.
TEST(LanczosPaths, PlainAndSse2AreAlwaysThere) {
  const auto paths = lanczos_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), LanczosPath::plain);
#if defined(__SSE2__)
  EXPECT_NE(std::find(paths.begin(), paths.end(), LanczosPath::sse2), paths.end());
#endif
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), LanczosPath::avx2), paths.end());
  }
#endif
}

// A flat row must come back exactly at its values even where the windows are cut at the edges; 0
// and 255 would show any rounding past either end. Here the stride is exactly 4 * width.
TEST(LanczosColumns, AFlatRowStaysExactlyFlat) {
  for (const auto [in_width, out_width] :
       {WidthCase{384, 192}, WidthCase{302, 191}, WidthCase{7, 3}}) {
    Rows in{in_width, 2, std::size_t{in_width} * 4, {}};
    in.pixels.assign(in.stride * in.height, 0);
    for (std::size_t i = 0; i < in.pixels.size(); i += 4) {
      in.pixels[i] = 201;
      in.pixels[i + 1] = 0;
      in.pixels[i + 2] = 255;
      in.pixels[i + 3] = 17;  // alpha plays no part
    }
    const auto got = resample(in, out_width);
    for (std::size_t i = 0; i < got.size(); i += 3) {
      ASSERT_EQ(got[i], 201) << in_width << " to " << out_width << ", pixel " << i / 3;
      ASSERT_EQ(got[i + 1], 0) << in_width << " to " << out_width << ", pixel " << i / 3;
      ASSERT_EQ(got[i + 2], 255) << in_width << " to " << out_width << ", pixel " << i / 3;
    }
  }
}

// At the same width each output pixel is the first three bytes of the input pixel, with no
// filtering.
TEST(LanczosColumns, TheSameWidthDropsAlphaAndCopies) {
  const Rows in = random_rows(37, 4, 7);
  const auto got = resample(in, 37);
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < in.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(got[(y * in.width + x) * 3 + c], in.pixels[y * in.stride + x * 4 + c])
            << x << "," << y;
      }
    }
  }
}

// The vertical pass on random rows 37 pixels wide, so that both the vector loop (16 bytes at a
// time) and the plain one (the last 4 bytes) run.
class LanczosRowsTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(LanczosRowsTest, MatchesAPlainLanczos3ToTheNearestLevel) {
  const auto [in_height, out_height] = GetParam();
  // Rows of 37 pixels make 148 bytes, and every byte, alpha included, is resampled.
  const Rows in = random_rows(37, in_height, in_height * 17 + out_height);
  const LanczosRows rows(in_height, out_height);
  const std::size_t bytes = std::size_t{in.width} * 4;
  std::vector<std::uint8_t> got(bytes * out_height);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    // Writes output row y from the input rows, taking bytes bytes from each row at the given
    // stride.
    rows.resample_row(in.pixels.data(), in.stride, bytes, y, got.data() + bytes * y);
  }
  // Each byte is a channel of its own here, alpha too: a plane of one band per byte.
  testing::Plane source{static_cast<int>(bytes) / 3 + 1, static_cast<int>(in_height), {}};
  // 148 / 3 + 1 = 50 pixels of three bands give 150 values per row, enough for the 148 bytes; the
  // last two stay 0 and are never compared.
  source.values.assign(static_cast<std::size_t>(source.width) * in_height * 3, 0.0);
  for (std::uint32_t y = 0; y < in_height; ++y) {
    for (std::size_t i = 0; i < bytes; ++i)
      source.values[y * source.width * 3 + i] = in.pixels[y * in.stride + i];
  }
  const testing::Plane want = testing::lanczos_pass(source, static_cast<int>(out_height), false);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    for (std::size_t i = 0; i < bytes; ++i) {
      const double exact = std::clamp(want.values[y * want.width * 3 + i], 0.0, 255.0);
      ASSERT_LE(std::fabs(got[y * bytes + i] - exact), 1.0) << "row " << y << ", byte " << i;
    }
  }
}

// Every vector path gives exactly the plain loop's bytes on rows whose width leaves a part for
// each: 148 bytes are four steps of 32, one of 16 and 4 bytes one at a time.
TEST_P(LanczosRowsTest, EveryPathGivesThePlainBytes) {
  const auto [in_height, out_height] = GetParam();
  const Rows in = random_rows(37, in_height, in_height * 5 + out_height);
  const LanczosRows rows(in_height, out_height);
  const std::size_t bytes = std::size_t{in.width} * 4;
  auto run = [&](LanczosPath path) {
    std::vector<std::uint8_t> out(bytes * out_height);
    for (std::uint32_t y = 0; y < out_height; ++y) {
      rows.resample_row(in.pixels.data(), in.stride, bytes, y, out.data() + bytes * y, path);
    }
    return out;
  };
  // The plain path is the reference that every listed path must match byte for byte.
  const auto plain = run(LanczosPath::plain);
  for (const LanczosPath path : lanczos_paths()) {
    const auto got = run(path);
    const auto differs = std::mismatch(got.begin(), got.end(), plain.begin());
    EXPECT_TRUE(differs.first == got.end())
        << "path " << static_cast<int>(path) << ": byte " << (differs.first - got.begin())
        << " differs";
  }
}

// The heights include halving, 4:3, near-identity, down to one row, and no scaling at all.
INSTANTIATE_TEST_SUITE_P(Heights, LanczosRowsTest,
                         ::testing::Values(WidthCase{216, 108}, WidthCase{180, 135},
                                           WidthCase{196, 124}, WidthCase{1081, 1080},
                                           WidthCase{300, 1}, WidthCase{5, 2}, WidthCase{1, 1},
                                           WidthCase{12, 12}),
                         [](const auto& info) {
                           return std::to_string(info.param.in) + "to" +
                                  std::to_string(info.param.out);
                         });

TEST(LanczosResize, BothPassesOfAFlatImageStayExactlyFlat) {
  const std::uint32_t width = 302, height = 196;
  std::vector<std::uint8_t> in(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    in[i] = 9;
    in[i + 1] = 250;
    in[i + 2] = 128;
    in[i + 3] = 255;
  }
  // Resizes 302 by 196 to 191 by 124, running both passes.
  const LanczosResize resize(width, height, 191, 124);
  std::vector<std::uint8_t> out(191 * 3 * 124);
  // Two bands of rows, as two strips would ask for them.
  resize.resample(in.data(), width * 4, 0, 60, out.data(), 191 * 3);
  // Continues at output row 60 with the remaining 64 rows (60 + 64 = 124), writing 60 rows of 191
  // * 3 bytes into out; no band boundary may show in the flat result.
  resize.resample(in.data(), width * 4, 60, 64, out.data() + 60 * 191 * 3, 191 * 3);
  for (std::size_t i = 0; i < out.size(); i += 3) {
    ASSERT_EQ(out[i], 9) << "pixel " << i / 3;
    ASSERT_EQ(out[i + 1], 250) << "pixel " << i / 3;
    ASSERT_EQ(out[i + 2], 128) << "pixel " << i / 3;
  }
}

}  // namespace
}  // namespace tavelo::audio

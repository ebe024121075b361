// The horizontal Lanczos3 pass against a plain double-precision one, on random rows: every
// width pair that matters (the screens' factors, windows cut at both edges, rows narrower than
// the vector path's groups, one column), and the properties that must hold exactly.
#include "audio/lanczos.hpp"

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

struct Rows {
  std::uint32_t width, height;
  std::size_t stride;  // bytes from one row to the next, beyond 4 * width where given
  std::vector<std::uint8_t> pixels;
};

Rows random_rows(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  Rows rows{width, height, std::size_t{width} * 4 + 12, {}};
  rows.pixels.resize(rows.stride * height);
  std::mt19937 random(seed);
  for (auto& byte : rows.pixels) byte = static_cast<std::uint8_t>(random());
  return rows;
}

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
  const Rows in = random_rows(in_width, 3, in_width * 31 + out_width);
  const auto got = resample(in, out_width);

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
    ASSERT_LE(std::fabs(got[i] - exact), 1.0) << "value " << i << " of " << got.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, LanczosColumnsTest,
    ::testing::Values(WidthCase{384, 192}, WidthCase{320, 240}, WidthCase{302, 191},
                      WidthCase{1921, 1919}, WidthCase{2048, 1}, WidthCase{40, 7}, WidthCase{9, 4},
                      WidthCase{3, 2}, WidthCase{2, 1}, WidthCase{1, 1}, WidthCase{64, 64}),
    [](const auto& info) {
      return std::to_string(info.param.in) + "to" + std::to_string(info.param.out);
    });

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

}  // namespace
}  // namespace tavelo::audio

// The whole screenshot pipeline on synthetic frames, through the real JPEG encoder: sizes,
// a decodable baseline JPEG at the configured quality, its Base64 text, and the colours kept.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fake_screen.hpp"
#include "reference_lanczos.hpp"
#include "screen/jpeg_encoder.hpp"
#include "screen/screen.hpp"
#include "support/jpeg.hpp"

namespace tavelo::audio {
namespace {

using fakes::FakeScreen;
using fakes::Rgb;

struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<std::uint8_t> pixels;  // bands per pixel
  Rgb at(int x, int y) const {
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * bands;
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  auto decoded = testing::decode_jpeg(jpeg);
  if (!decoded.error.empty()) ADD_FAILURE() << "not a decodable JPEG: " << decoded.error;
  return {decoded.width, decoded.height, decoded.bands, std::move(decoded.pixels)};
}

// The JPEG's markers up to the scan: the frame type and its size, and the first luminance
// quantisation value.
struct Markers {
  int frame = 0;  // 0xc0 baseline, 0xc2 progressive, ...
  int width = 0, height = 0, components = 0;
  int first_quant = -1;
  int restart_interval = 0;  // 0: no restart markers
};

Markers markers(const std::vector<std::uint8_t>& j) {
  Markers m;
  if (j.size() < 4 || j[0] != 0xff || j[1] != 0xd8) return m;
  std::size_t at = 2;
  while (at + 4 <= j.size() && j[at] == 0xff) {
    const int marker = j[at + 1];
    const std::size_t length = (j[at + 2] << 8) | j[at + 3];
    const std::uint8_t* body = j.data() + at + 4;
    if (marker == 0xdb && m.first_quant < 0 && (body[0] & 0x0f) == 0) {
      m.first_quant = body[1];  // 8-bit table 0, first value in zigzag order
    }
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      m.frame = marker;
      m.height = (body[1] << 8) | body[2];
      m.width = (body[3] << 8) | body[4];
      m.components = body[5];
    }
    if (marker == 0xdd) m.restart_interval = (body[0] << 8) | body[1];
    if (marker == 0xda) break;
    at += 2 + length;
  }
  return m;
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

void expect_near(Rgb got, Rgb want, const std::string& where) {
  constexpr int kTolerance = 12;  // JPEG at quality 80 on flat colour
  EXPECT_NEAR(got.r, want.r, kTolerance) << where;
  EXPECT_NEAR(got.g, want.g, kTolerance) << where;
  EXPECT_NEAR(got.b, want.b, kTolerance) << where;
}

struct PipelineCase {
  std::uint32_t width, height, out_width, out_height;
};

class ScreenPipeline : public ::testing::TestWithParam<PipelineCase> {};

constexpr Rgb kLeft{200, 30, 40};
constexpr Rgb kRight{20, 60, 220};

TEST_P(ScreenPipeline, GivesABaselineJpegOfTheComputedSize) {
  const auto& c = GetParam();
  FakeScreen screen;
  screen.source->set_monitors(
      std::vector<fakes::FakeMonitorSpec>{{true, fakes::halves(c.width, c.height, kLeft, kRight)}});
  auto shot = capture_primary_monitor({}, {screen.source, jpeg_image_encoder()});
  ASSERT_TRUE(shot) << shot.error().display();
  EXPECT_EQ(shot->width, c.out_width);
  EXPECT_EQ(shot->height, c.out_height);

  const Markers m = markers(shot->jpeg_data);
  EXPECT_EQ(m.frame, 0xc0) << "not a baseline JPEG";
  EXPECT_EQ(m.width, static_cast<int>(c.out_width));
  EXPECT_EQ(m.height, static_cast<int>(c.out_height));
  EXPECT_EQ(m.components, 3);
  // libjpeg's table at quality 80: 16 * (200 - 2 * 80) / 100, rounded.
  EXPECT_EQ(m.first_quant, 6);

  EXPECT_EQ(base64_decode(shot->base64), shot->jpeg_data);
  EXPECT_EQ(shot->base64.size() % 4, 0u);

  const Decoded d = decode(shot->jpeg_data);
  ASSERT_EQ(d.width, static_cast<int>(c.out_width));
  ASSERT_EQ(d.height, static_cast<int>(c.out_height));
  ASSERT_EQ(d.bands, 3);
  if (d.width >= 8) {
    // Well inside each half, away from the edge that the filter blends.
    expect_near(d.at(d.width / 8, d.height / 2), kLeft, "left half");
    expect_near(d.at(d.width * 7 / 8, d.height / 2), kRight, "right half");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ScreenPipeline,
    ::testing::Values(PipelineCase{1920, 1080, 1920, 1080}, PipelineCase{1921, 1081, 1919, 1080},
                      PipelineCase{3024, 1964, 1918, 1246}, PipelineCase{2560, 1440, 1920, 1080},
                      PipelineCase{2048, 1, 1, 1}),
    [](const auto& info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

TEST(ScreenEncoder, QualityReachesTheJpeg) {
  auto encoder = jpeg_image_encoder();
  const auto frame = fakes::halves(64, 64, kLeft, kRight);
  auto q50 = encoder->encode_jpeg(frame, 64, 64, 50);
  auto q100 = encoder->encode_jpeg(frame, 64, 64, 100);
  ASSERT_TRUE(q50 && q100);
  EXPECT_EQ(markers(*q50).first_quant, 16);
  EXPECT_EQ(markers(*q100).first_quant, 1);
}

TEST(ScreenEncoder, RunsOnSeveralThreadsAtOnce) {
  // One encoder serves several screenshots at once.
  auto encoder = jpeg_image_encoder();
  std::vector<std::thread> threads;
  std::vector<int> widths(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto jpeg = encoder->encode_jpeg(fakes::solid(400 + i, 300, kLeft), 200, 150, 80);
      if (jpeg) widths[i] = markers(*jpeg).width;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(widths, (std::vector<int>{200, 200, 200, 200}));
}

// A screen-sized image is encoded in strips on several threads and joined: it decodes to exactly
// the pixels of one pass over the whole image.
TEST(ScreenEncoder, StripsDecodeToThePixelsOfOnePass) {
  const RgbaImage frame = fakes::halves(1920, 1080, kLeft, kRight);
  // Detail that a misplaced strip or a lost restart would show.
  RgbaImage image = frame;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const std::size_t pixel = i / 4;
    image.pixels[i + 1] = static_cast<std::uint8_t>((pixel % 1920) * 7 + (pixel / 1920) * 3);
  }
  auto jpeg = jpeg_image_encoder(4)->encode_jpeg(image, 1920, 1080, 80);
  ASSERT_TRUE(jpeg) << jpeg.error();
  const Markers m = markers(*jpeg);
  EXPECT_EQ(m.frame, 0xc0) << "not a baseline JPEG";
  EXPECT_EQ(m.width, 1920);
  EXPECT_EQ(m.height, 1080);
  // Four strips of 272 rows: 120 MCUs across, 17 MCU rows each.
  EXPECT_EQ(m.restart_interval, 120 * 17);

  const auto rgb = screenshot_rgb(image, 1920, 1080);
  auto whole = encode_rgb_jpeg(rgb, 1920, 1080, 80);
  ASSERT_TRUE(whole) << whole.error();
  const std::vector<std::uint8_t> one_pass = std::move(*whole);
  EXPECT_EQ(markers(one_pass).restart_interval, 0);

  const Decoded joined = decode(*jpeg);
  const Decoded single = decode(one_pass);
  ASSERT_EQ(joined.pixels.size(), single.pixels.size());
  EXPECT_TRUE(joined.pixels == single.pixels);
}

// A capture keeps one encoder, and the encoder keeps its strips' buffers from one screenshot to
// the next: screens of other sizes after it still get exactly the file a new encoder writes.
TEST(ScreenEncoder, KeepsNothingOfOneScreenshotInTheNext) {
  struct Step {
    std::uint32_t width, height, out_width, out_height;
  };
  const Step steps[] = {{1920, 1080, 1920, 1080}, {1100, 700, 1000, 636}, {3000, 1800, 1920, 1152},
                        {700, 500, 700, 399},     {2400, 600, 2400, 600}, {1920, 1080, 1920, 1080}};
  auto kept = jpeg_image_encoder(3);
  int index = 0;
  for (const Step& step : steps) {
    RgbaImage image = fakes::halves(step.width, step.height, kLeft, kRight);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      const std::size_t pixel = i / 4;
      image.pixels[i + 1] = static_cast<std::uint8_t>((pixel % step.width) * (3 + index) +
                                                      (pixel / step.width) * 5);
    }
    const std::string where = fmt::format("step {}: {}x{} to {}x{}", index, step.width,
                                          step.height, step.out_width, step.out_height);
    auto again = kept->encode_jpeg(image, step.out_width, step.out_height, 80);
    auto fresh = jpeg_image_encoder(3)->encode_jpeg(image, step.out_width, step.out_height, 80);
    ASSERT_TRUE(again && fresh) << where;
    EXPECT_TRUE(*again == *fresh) << where;
    ++index;
  }
}

// The encoder feeds libjpeg RGBX bands as the resize makes them: on one thread that is exactly
// the file of the resized RGB image in one pass, and in strips the same pixels.
struct BandsCase {
  std::uint32_t width, height, out_width, out_height;
};

class ScreenEncoderBands : public ::testing::TestWithParam<BandsCase> {};

TEST_P(ScreenEncoderBands, GiveTheBytesOfOnePassOverTheResizedImage) {
  const auto& c = GetParam();
  RgbaImage image = fakes::halves(c.width, c.height, kLeft, kRight);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const std::size_t pixel = i / 4;
    image.pixels[i + 1] = static_cast<std::uint8_t>((pixel % c.width) * 5 + (pixel / c.width) * 3);
    image.pixels[i + 3] = static_cast<std::uint8_t>(pixel);  // alpha must play no part
  }
  const auto rgb = screenshot_rgb(image, c.out_width, c.out_height);
  auto whole = encode_rgb_jpeg(rgb, c.out_width, c.out_height, 80);
  ASSERT_TRUE(whole) << whole.error();

  auto one = jpeg_image_encoder(1)->encode_jpeg(image, c.out_width, c.out_height, 80);
  ASSERT_TRUE(one) << one.error();
  EXPECT_TRUE(*one == *whole) << "one thread's file differs from one pass over the RGB image";

  auto strips = jpeg_image_encoder(3)->encode_jpeg(image, c.out_width, c.out_height, 80);
  ASSERT_TRUE(strips) << strips.error();
  EXPECT_NE(markers(*strips).restart_interval, 0) << "not encoded in strips";
  const Decoded joined = decode(*strips);
  const Decoded single = decode(*whole);
  ASSERT_EQ(joined.pixels.size(), single.pixels.size());
  EXPECT_TRUE(joined.pixels == single.pixels);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ScreenEncoderBands,
                         ::testing::Values(BandsCase{1920, 1080, 1920, 1080},
                                           BandsCase{1100, 700, 1000, 636},
                                           BandsCase{700, 500, 700, 399},
                                           BandsCase{900, 405, 640, 405}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height) + "to" +
                                  std::to_string(info.param.out_width) + "x" +
                                  std::to_string(info.param.out_height);
                         });

// The resize against a plain double-precision Lanczos3, rows first, then columns. It catches
// another filter, a shifted or mirrored result, a pass in the wrong direction, and colours mixed
// across bands.
// Different in each band and each direction, fine detail beside flat areas, and no value near 0
// or 255, so that the filter's overshoot is not clipped in one computation and kept in the other.
RgbaImage test_pattern(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      const bool text = x > width / 2 && y < height / 2 && (x / 2 + y / 3) % 3 == 0;
      p[0] = text ? 50 : static_cast<std::uint8_t>(60 + 120 * x / width);
      p[1] = static_cast<std::uint8_t>(y < height / 3 ? 200 : 70 + (x * 7 + y * 3) % 40);
      p[2] = static_cast<std::uint8_t>((x / 9 + y / 5) % 2 == 0 ? 190 : 80);
      p[3] = 255;
    }
  }
  return image;
}

struct ResizeCase {
  std::uint32_t width, height, out_width, out_height;
};

class ScreenResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ScreenResize, MatchesAPlainLanczos3) {
  const auto& c = GetParam();
  const RgbaImage image = test_pattern(c.width, c.height);
  const auto rgb = screenshot_rgb(image, c.out_width, c.out_height);
  ASSERT_EQ(rgb.size(), std::size_t{c.out_width} * c.out_height * 3);

  testing::Plane source =
      testing::rgb_plane(image.pixels, static_cast<int>(c.width), static_cast<int>(c.height));
  testing::Plane rows = testing::lanczos_pass(source, static_cast<int>(c.out_width), true);
  const testing::Plane want = testing::lanczos_pass(rows, static_cast<int>(c.out_height), false);

  double worst = 0, total = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    const double difference = std::fabs(rgb[i] - want.values[i]);
    worst = std::max(worst, difference);
    total += difference;
  }
  // Fixed point with 8-bit values between the passes: within about a level of the exact result,
  // a quarter of one on average. In trials a cubic or Lanczos2 filter went several times beyond
  // these bounds on every one of these frames.
  EXPECT_LE(worst, 2.0);
  EXPECT_LE(total / static_cast<double>(rgb.size()), 0.35);
}

INSTANTIATE_TEST_SUITE_P(
    Factors, ScreenResize,
    ::testing::Values(ResizeCase{384, 216, 192, 108},   // 2: 3840 by 2160
                      ResizeCase{320, 180, 240, 135},   // 4/3: 2560 by 1440
                      ResizeCase{302, 196, 191, 124},   // about 1.58: 3024 by 1964
                      ResizeCase{300, 120, 300, 80},    // one side only
                      ResizeCase{240, 160, 239, 160}),  // the other side only, barely
    [](const auto& info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "to" +
             std::to_string(info.param.out_width) + "x" + std::to_string(info.param.out_height);
    });

}  // namespace
}  // namespace tavelo::audio

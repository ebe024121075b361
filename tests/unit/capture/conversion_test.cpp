// Mixing down every convertible format, bringing blocks to 16 kHz, and choosing the input
// configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "capture/mic_capture.hpp"

namespace tavelo::audio {
namespace {

using Samples = std::vector<std::int16_t>;
// Quiet NaN used to check that a mix including NaN gives silence.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One mix-down case: interleaved input of one sample type, its channel count, and the expected
// mono 16-bit output.
template <typename T>
struct MixCase {
  const char* name;
  std::vector<T> data;
  std::uint16_t channels;
  Samples expected;
};

TEST(MixDown, F32) {
  const std::vector<MixCase<float>> cases = {
      {"full scale", {1.0f, 1.0f}, 2, {32767}},
      {"negative full scale", {-1.0f, -1.0f}, 2, {-32767}},
      {"above full scale", {2.0f, 2.0f}, 2, {32767}},
      {"below full scale", {-2.0f, -2.0f}, 2, {-32768}},
      {"not a number", {kNaN, 0.5f}, 2, {0}},
      {"mean then truncation", {0.5f, 0.0f}, 2, {8191}},  // 0.25 × 32767 = 8191.75
      {"negative truncates toward zero", {-0.25f}, 1, {-8191}},
      {"infinity is limited", {std::numeric_limits<float>::infinity()}, 1, {32767}},
      {"partial frame ignored", {1.0f, 1.0f, 0.5f}, 2, {32767}},
      {"fewer values than channels", {1.0f}, 2, {}},
      {"three channels", {0.3f, 0.3f, 0.3f, -1.0f, -1.0f, -1.0f}, 3, {9830, -32767}},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_down_f32(c.data, c.channels), c.expected) << c.name;
}

// Doubles follow the same averaging, scaling and limits as floats.
TEST(MixDown, F64) {
  const std::vector<MixCase<double>> cases = {
      {"full scale", {1.0, 1.0}, 2, {32767}},
      {"below full scale", {-2.0, -2.0}, 2, {-32768}},
      {"not a number", {std::nan("")}, 1, {0}},
      {"mean", {0.5, 0.0}, 2, {8191}},
      {"partial frame ignored", {-1.0, -1.0, 1.0}, 2, {-32767}},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_down_f64(c.data, c.channels), c.expected) << c.name;
}

// Integer frames are averaged with truncation toward zero: (1 + 2) / 2 = 1 and (-1 - 2) / 2 = -1,
// and the sum of two extremes does not overflow.
TEST(MixDown, I16) {
  const std::vector<MixCase<std::int16_t>> cases = {
      {"mono unchanged", {-32768, 0, 32767}, 1, {-32768, 0, 32767}},
      {"stereo truncates toward zero", {1, 2, -1, -2}, 2, {1, -1}},
      {"stereo extremes", {32767, 32767, -32768, -32768}, 2, {32767, -32768}},
      {"partial frame ignored", {10, 20, 30}, 2, {15}},
      {"fewer values than channels", {5}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_down_i16(c.data, c.channels), c.expected) << c.name;
}

// Each frame's mean keeps its top sixteen bits by an arithmetic shift: the maximum gives 32767,
// the minimum -32768, -1 stays -1, and 65536 becomes 1.
TEST(MixDown, I32) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const std::vector<MixCase<std::int32_t>> cases = {
      {"largest", {kMax}, 1, {32767}},
      {"smallest", {kMin}, 1, {-32768}},
      {"stereo extremes summed without overflow", {kMax, kMax, kMin, kMin}, 2, {32767, -32768}},
      {"top sixteen bits, sign kept", {65536, -1, -65536}, 1, {1, -1, -1}},
      {"average truncates before the shift", {131071, 0}, 2, {0}},  // 65535 >> 16
  };
  for (const auto& c : cases) EXPECT_EQ(mix_down_i32(c.data, c.channels), c.expected) << c.name;
}

// Bytes are centred by subtracting 128, averaged with truncation toward zero, then scaled by 256.
// 255 gives 127 × 256 = 32512, and the pair 127, 128 gives -1 and 0, mean -0.5, so 0.
TEST(MixDown, U8) {
  const std::vector<MixCase<std::uint8_t>> cases = {
      {"zero, middle and top", {0, 128, 255}, 1, {-32768, 0, 32512}},
      {"stereo mean truncates toward zero", {127, 128, 129, 130}, 2, {0, 256}},
      {"partial frame ignored", {0, 0, 255}, 2, {-32768}},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_down_u8(c.data, c.channels), c.expected) << c.name;
}

// Unsigned 16-bit values are centred by subtracting 32768, so 0 gives -32768 and 65535 gives
// 32767. The pair 32767 and 32768 gives -1 and 0, whose mean truncates to 0.
TEST(MixDown, U16) {
  const std::vector<MixCase<std::uint16_t>> cases = {
      {"bottom and top", {0, 65535}, 1, {-32768, 32767}},
      {"middle", {32768}, 1, {0}},
      {"stereo mean truncates toward zero", {32767, 32768}, 2, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_down_u16(c.data, c.channels), c.expected) << c.name;
}

// Sample i holds i, so each output value names the input index it came from.
Samples counting(std::size_t n) {
  Samples s(n);
  std::iota(s.begin(), s.end(), std::int16_t{0});
  return s;
}

TEST(ResampleTo16k, At16000TheSamplesAreUnchanged) {
  EXPECT_EQ(resample_to_16k({5, -5, 7}, 16000), (Samples{5, -5, 7}));
}

// Output index i takes input 3i, and 480 samples become 480 / 3 = 160.
TEST(ResampleTo16k, At48000EveryThirdSampleIsKept) {
  Samples out = resample_to_16k(counting(480), 48000);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<std::int16_t>(3 * i));
}

// Output index i takes input floor(i × 44100 / 16000): i = 1 gives 2.756, so 2; i = 2 gives 5.51,
// so 5. 441 samples give 160.
TEST(ResampleTo16k, At44100TheNearestLowerIndexIsKept) {
  Samples out = resample_to_16k(counting(441), 44100);
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(Samples(out.begin(), out.begin() + 8), (Samples{0, 2, 5, 8, 11, 13, 16, 19}));
  EXPECT_EQ(out.back(), 438);  // 159 × 2.75625 = 438.24
}

// At half the target rate, output index i takes input floor(i / 2), so each sample appears twice.
TEST(ResampleTo16k, At8000EverySampleIsRepeated) {
  Samples out = resample_to_16k(counting(10), 8000);
  Samples expected;
  for (std::int16_t i = 0; i < 10; ++i) expected.insert(expected.end(), {i, i});
  EXPECT_EQ(out, expected);
}

TEST(ResampleTo16k, EdgeCases) {
  EXPECT_EQ(resample_to_16k({}, 48000), Samples{});
  EXPECT_EQ(resample_to_16k({1, 2}, 48000), Samples{});  // 2 / 3 rounds down to none
  EXPECT_EQ(resample_to_16k({1, 2, 3}, 0), Samples{});   // no rate, no signal (and no division)
}

// Builds a supported configuration from a format, a rate range and a channel count, with a fixed
// buffer-size range of 64 to 4096.
SupportedInputConfig range(SampleFormat f, std::uint32_t min, std::uint32_t max,
                           std::uint16_t ch = 1) {
  return {f, min, max, ch, BufferSizeRange{64, 4096}};
}

// In these cases the rate is 16000 whenever the range holds it. Otherwise it is the maximum of a
// range below 16 kHz, the minimum of one above 48 kHz, or 48000 for a range reaching it. A range
// holding 16 kHz beats a higher-scoring format, and ties go to the earliest entry.
TEST(ChooseInputConfig, Examples) {
  struct Case {
    const char* name;
    std::vector<SupportedInputConfig> configs;
    std::size_t index;
    SampleFormat format;
    std::uint32_t rate;
  };
  const std::vector<Case> cases = {
      {"16 kHz outweighs the format",
       {range(SampleFormat::F32, 44100, 48000, 2), range(SampleFormat::I16, 8000, 48000, 1)},
       1,
       SampleFormat::I16,
       16000},
      {"a single fixed range",
       {range(SampleFormat::F32, 48000, 48000)},
       0,
       SampleFormat::F32,
       48000},
      {"below 16 kHz the maximum",
       {range(SampleFormat::F64, 8000, 11025)},
       0,
       SampleFormat::F64,
       11025},
      {"above 48 kHz the minimum",
       {range(SampleFormat::F32, 88200, 96000)},
       0,
       SampleFormat::F32,
       88200},
      {"a wide range without 16 kHz is capped at 48 kHz",
       {range(SampleFormat::I16, 22050, 96000)},
       0,
       SampleFormat::I16,
       48000},
      {"U32 with 16 kHz wins and cannot be converted",
       {range(SampleFormat::I16, 44100, 48000), range(SampleFormat::U32, 8000, 48000)},
       1,
       SampleFormat::U32,
       16000},
      {"the earliest among equal scores",
       {range(SampleFormat::F32, 8000, 48000, 1), range(SampleFormat::F32, 8000, 48000, 2)},
       0,
       SampleFormat::F32,
       16000},
      {"16 kHz at either end of the range counts",
       {range(SampleFormat::F32, 22050, 48000), range(SampleFormat::U8, 16000, 16000)},
       1,
       SampleFormat::U8,
       16000},
  };
  for (const auto& c : cases) {
    auto chosen = choose_input_config(c.configs);
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(chosen->index, c.index) << c.name;
    // The returned configuration must equal the listed one at the returned index.
    EXPECT_EQ(chosen->config, c.configs[c.index]) << c.name;
    EXPECT_EQ(chosen->config.format, c.format) << c.name;
    EXPECT_EQ(chosen->sample_rate, c.rate) << c.name;
  }
}

// An empty list gives no choice at all.
TEST(ChooseInputConfig, NoneFromAnEmptyList) { EXPECT_FALSE(choose_input_config({})); }

TEST(SampleFormats, NamesAndScoresInTheLayersOrder) {
  const SampleFormat all[] = {SampleFormat::I8,  SampleFormat::I16, SampleFormat::I32,
                              SampleFormat::I64, SampleFormat::U8,  SampleFormat::U16,
                              SampleFormat::U32, SampleFormat::U64, SampleFormat::F32,
                              SampleFormat::F64};
  const char* names[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
  // Score per format in the same order as the names: F32 highest at 100, U8 lowest at 10.
  const int scores[] = {50, 90, 85, 50, 10, 60, 50, 50, 100, 95};
  for (std::size_t i = 0; i < std::size(all); ++i) {
    EXPECT_EQ(format_name(all[i]), names[i]);
    EXPECT_EQ(format_score(all[i]), scores[i]) << names[i];
  }
}

}  // namespace
}  // namespace tavelo::audio

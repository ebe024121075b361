// The WAV file of the one-off upload, byte for byte, and the loudness measure that decides
// whether an upload is made.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "speech/commands.hpp"

namespace tavelo::app {
namespace {

// Turns a list of small integers into raw bytes, keeping the low byte of each value, so header
// fields can be spelled out.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The header takes 44 bytes before the samples, which follow low byte first; the size after RIFF
// is 36 plus the data length, so five two-byte samples give 46, with a data size of 10.
TEST(SamplesToWav, WritesTheHeaderAndLittleEndianSamples) {
  const std::vector<std::int16_t> samples = {0, 1, -2, 32767, -32768};
  auto wav = samples_to_wav(samples);
  ASSERT_TRUE(wav.has_value());
  const std::string expected = "RIFF" + bytes({46, 0, 0, 0}) + "WAVE" + "fmt " +
                               bytes({16, 0, 0, 0}) + bytes({1, 0}) + bytes({1, 0}) +
                               bytes({0x80, 0x3E, 0, 0}) + bytes({0x00, 0x7D, 0, 0}) +
                               bytes({2, 0}) + bytes({16, 0}) + "data" + bytes({10, 0, 0, 0}) +
                               bytes({0, 0, 1, 0, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80});
  EXPECT_EQ(*wav, expected);
}

TEST(SamplesToWav, SizesFollowTheSampleCount) {
  auto empty = samples_to_wav({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 44u);
  EXPECT_EQ(empty->substr(4, 4), bytes({36, 0, 0, 0}));
  EXPECT_EQ(empty->substr(40, 4), bytes({0, 0, 0, 0}));

  auto three_seconds = samples_to_wav(std::vector<std::int16_t>(48000, 7));
  ASSERT_TRUE(three_seconds.has_value());
  EXPECT_EQ(three_seconds->size(), 96044u);
  EXPECT_EQ(three_seconds->substr(4, 4), bytes({0x24, 0x77, 0x01, 0}));   // 36 + 96000
  EXPECT_EQ(three_seconds->substr(40, 4), bytes({0x00, 0x77, 0x01, 0}));  // 96000
}

// Each sample is scaled by 32768: alternating plus and minus 33 gives 33 / 32768 ≈ 0.0010071, just
// above the 0.001 bar, while a constant 32 gives 0.0009766 and counts as silence.
TEST(RootMeanSquare, SeparatesQuietSpeechFromSilence) {
  std::vector<std::int16_t> alternating(48000);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -33 : 33;
  const float loud_enough = root_mean_square(alternating);
  EXPECT_NEAR(loud_enough, 0.0010071f, 1e-7f);
  EXPECT_FALSE(loud_enough < 0.001f);

  const float silence = root_mean_square(std::vector<std::int16_t>(48000, 32));
  EXPECT_NEAR(silence, 0.0009766f, 1e-7f);
  EXPECT_TRUE(silence < 0.001f);

  // Both all-zero samples and an empty list give exactly zero rather than a failure.
  EXPECT_EQ(root_mean_square(std::vector<std::int16_t>(48000, 0)), 0.0f);
  EXPECT_EQ(root_mean_square({}), 0.0f);
  // Full scale: the 64-bit sum does not overflow.
  EXPECT_NEAR(root_mean_square(std::vector<std::int16_t>(480000, -32768)), 1.0f, 1e-6f);
}

}  // namespace
}  // namespace tavelo::app

// The joining of JPEG strips into one JPEG, on hand-made files whose every byte is known.
#include "screen/jpeg_strips.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tavelo::audio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the bytes of more to the end of out.
void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The header of a strip up to its frame header's height, the rest of the header after it, and
// the scan header.
const Bytes kHead = {0xff, 0xd8,                                    // SOI
                     0xff, 0xe0, 0x00, 0x06, 'J',  'F',  'I', 'F',  // APP0
                     0xff, 0xdb, 0x00, 0x04, 0x00, 0x07,            // DQT (cut short)
                     0xff, 0xc0, 0x00, 0x11, 0x08};                 // SOF0 ... height
// The bytes of SOF0 after the height: the width as two big-endian bytes, then three components.
// luma_sampling is the sampling byte of the first component and the other two use 0x11. A
// shortened DHT follows, so the header goes on past the frame.
Bytes frame_rest(std::uint16_t width, std::uint8_t luma_sampling) {
  return {static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(width),
          0x03,
          0x01,
          luma_sampling,
          0x00,
          0x02,
          0x11,
          0x01,
          0x03,
          0x11,
          0x01,  // three components
          0xff,
          0xc4,
          0x00,
          0x03,
          0x00};  // DHT (cut short)
}
// An SOS header for the three components; its length field 0x0c is 12 bytes.
const Bytes kScan = {0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00,
                     0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00};

// The defaults give a 40 by 32 strip at 4:2:0, which is two 16-row MCU rows.
struct Spec {
  std::uint16_t width = 40;
  std::uint16_t height = 32;
  Bytes data = {0x12, 0xff, 0x00, 0x34};  // entropy-coded bytes, a stuffed 0xff among them
  std::uint8_t luma_sampling = 0x22;      // 4:2:0: 16 by 16 MCUs
  std::uint8_t frame_marker = 0xc0;
  std::uint8_t quant_value = 0x07;
};

// In kHead, index 15 is the last byte of the DQT and index 17 is the second byte of the SOF
// marker. The height follows index 20, the precision byte 0x08.
Bytes strip(const Spec& s) {
  Bytes out = kHead;
  out[15] = s.quant_value;
  out[17] = s.frame_marker;
  out.push_back(static_cast<std::uint8_t>(s.height >> 8));
  out.push_back(static_cast<std::uint8_t>(s.height));
  append(out, frame_rest(s.width, s.luma_sampling));
  append(out, kScan);
  append(out, s.data);
  append(out, {0xff, 0xd9});
  return out;
}

std::expected<Bytes, std::string> join(const std::vector<Bytes>& strips) {
  // Each span views a vector in strips, which stays alive for the whole call.
  std::vector<std::span<const std::uint8_t>> views(strips.begin(), strips.end());
  return join_jpeg_strips(views);
}

TEST(JpegStrips, JoinUnderOneHeaderWithARestartBetweenStrips) {
  const auto joined = join({strip({.data = {0x01}}), strip({.data = {0x02, 0xff, 0x00}}),
                            strip({.height = 20, .data = {0x03}})});
  ASSERT_TRUE(joined) << joined.error();
  Bytes want = kHead;
  // 84 = 32 + 32 + 20 rows, as two big-endian bytes.
  append(want, {0x00, 84});  // 32 + 32 + 20 rows
  append(want, frame_rest(40, 0x22));
  // Three 16-pixel MCUs across 40 columns, two MCU rows per strip.
  append(want, {0xff, 0xdd, 0x00, 0x04, 0x00, 0x06});
  append(want, kScan);
  // Each strip's scan data is kept as it is, stuffed 0xff 0x00 included. RST0 and RST1 go between
  // the strips, and one EOI closes the result; the last strip is the lower one, at 20 rows.
  append(want, {0x01, 0xff, 0xd0, 0x02, 0xff, 0x00, 0xff, 0xd1, 0x03, 0xff, 0xd9});
  EXPECT_EQ(*joined, want);
}

// Ten strips need nine restart markers, and the number wraps after RST7, so the ninth marker is
// RST0 again (0xd0 + 8 % 8).
TEST(JpegStrips, RestartMarkersCountModuloEight) {
  std::vector<Bytes> strips(
      10, strip({.width = 8, .height = 8, .data = {0x55}, .luma_sampling = 0x11}));
  const auto joined = join(strips);
  ASSERT_TRUE(joined) << joined.error();
  Bytes tail;
  for (int i = 0; i < 10; ++i) {
    tail.push_back(0x55);
    if (i < 9) append(tail, {0xff, static_cast<std::uint8_t>(0xd0 + i % 8)});
  }
  append(tail, {0xff, 0xd9});
  ASSERT_GE(joined->size(), tail.size());
  // Compares only the end of the output: the data bytes, the markers between them and the EOI.
  EXPECT_EQ(Bytes(joined->end() - static_cast<std::ptrdiff_t>(tail.size()), joined->end()), tail);
  // One 8 by 8 MCU per strip (no subsampling).
  const Bytes dri = {0xff, 0xdd, 0x00, 0x04, 0x00, 0x01};
  // Searches the whole output for a DRI with interval 1.
  EXPECT_NE(std::search(joined->begin(), joined->end(), dri.begin(), dri.end()), joined->end());
}

// A single strip comes back byte for byte, with no DRI added.
TEST(JpegStrips, OneStripIsLeftAsItIs) {
  const Bytes one = strip({});
  const auto joined = join({one});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, one);
}

struct Refusal {
  std::string name;
  std::vector<Bytes> strips;
  std::string error;
};

class JpegStripRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(JpegStripRefusals, AreErrors) {
  const auto joined = join(GetParam().strips);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), GetParam().error);
}

// Drops the last byte, which leaves the EOI as a lone 0xff.
Bytes without_end(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

// Each refusal names its case and gives the exact error text. A different quantization value or
// width counts as a different encoding. A lower middle strip and a higher last strip are both
// refused, while the join test above accepts a lower last strip. 24 rows are one and a half 16-row
// MCU rows. Marker 0xc2 in place of 0xc0 is refused as not baseline. Three strips of 32000 rows
// give 96000 rows, more than the two-byte height field can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, JpegStripRefusals,
    ::testing::Values(
        Refusal{"None", {}, "no strip to join"},
        Refusal{"OtherTables",
                {strip({}), strip({.quant_value = 0x09})},
                "the strips were encoded differently"},
        Refusal{
            "OtherWidth", {strip({}), strip({.width = 48})}, "the strips were encoded differently"},
        Refusal{"MiddleStripLower",
                {strip({}), strip({.height = 16}), strip({})},
                "the strips are not equally high"},
        Refusal{"LastStripHigher",
                {strip({}), strip({.height = 48})},
                "the strips are not equally high"},
        Refusal{"PartMcu",
                {strip({.height = 24}), strip({.height = 24})},
                "a strip of 24 rows is not a whole number of 16-row MCUs"},
        Refusal{"Progressive",
                {strip({.frame_marker = 0xc2}), strip({})},
                "a strip is not a baseline JPEG"},
        Refusal{"NoEnd", {strip({}), without_end(strip({}))}, "a strip does not end as a JPEG"},
        Refusal{"NotAJpeg",
                {Bytes{0x00, 0x01, 0xff, 0xd9}, strip({})},
                "a strip does not start as a JPEG"},
        Refusal{"TooHigh", std::vector<Bytes>(3, strip({.height = 32000})),
                "the joined image would be too high for a JPEG"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavelo::audio

/*
 * Joins the JPEGs of horizontal strips into one baseline JPEG. parse walks one strip's marker
 * segments up to its start of scan, noting where the frame's height bytes, the scan header and the
 * entropy-coded data lie, and the MCU size from the sampling factors. join_jpeg_strips then checks
 * that all strips share one header apart from their height. It writes the first strip's header
 * with the summed height, a restart-interval segment of one strip's MCUs, the scan header, and
 * each strip's data with restart markers between them.
 */
#include "screen/jpeg_strips.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

namespace tavelo::audio {
namespace {

constexpr std::uint8_t kSoi = 0xd8, kEoi = 0xd9, kSof0 = 0xc0, kDht = 0xc4, kJpg = 0xc8,
                       kDac = 0xcc, kSos = 0xda, kDri = 0xdd, kRst0 = 0xd0;

// Reads a big-endian 16-bit field, the byte order of JPEG segment lengths and frame dimensions.
std::uint32_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 8) | bytes[at + 1];
}

// Where the parts of one strip's file are.
struct Strip {
  std::span<const std::uint8_t> bytes;
  std::size_t height_at = 0;  // the frame header's two height bytes
  std::size_t sos_at = 0;     // the start-of-scan marker
  std::size_t data_at = 0;    // the entropy-coded data, just after the scan header
  std::size_t data_end = 0;   // the end-of-image marker
  std::uint32_t width = 0, height = 0;
  std::uint32_t mcu_width = 8, mcu_height = 8;
};

std::expected<Strip, std::string> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != 0xff || bytes[1] != kSoi) {
    return std::unexpected("a strip does not start as a JPEG");
  }
  if (bytes[bytes.size() - 2] != 0xff || bytes[bytes.size() - 1] != kEoi) {
    return std::unexpected("a strip does not end as a JPEG");
  }
  Strip strip{bytes};
  bool frame = false;
  std::size_t at = 2;
  while (true) {
    if (at + 4 > bytes.size() || bytes[at] != 0xff) {
      return std::unexpected("a strip's header is malformed");
    }
    const std::uint8_t marker = bytes[at + 1];
    const std::size_t length = be16(bytes, at + 2);
    const std::size_t end = at + 2 + length;
    if (length < 2 || end > bytes.size()) return std::unexpected("a strip's header is malformed");
    if (marker == kSof0) {
      if (length < 8) return std::unexpected("a strip's frame header is malformed");
      // The frame header holds precision at +4, height at +5, width at +7 and the component count
      // at +9, then three bytes per component whose middle byte packs the horizontal and vertical
      // sampling factors.
      strip.height_at = at + 5;
      strip.height = be16(bytes, at + 5);
      strip.width = be16(bytes, at + 7);
      const std::size_t components = bytes[at + 9];
      // Checked before the loop so that every sampling byte it reads lies inside this segment.
      if (length < 8 + 3 * components) {
        return std::unexpected("a strip's frame header is malformed");
      }
      // The MCU is eight times the largest factors: with 4:2:0, luma's 0x22 gives h = v = 2, so 16
      // by 16 pixels.
      std::uint32_t h = 1, v = 1;
      for (std::size_t c = 0; c < components; ++c) {
        const std::uint8_t sampling = bytes[at + 11 + 3 * c];
        h = std::max<std::uint32_t>(h, sampling >> 4);
        v = std::max<std::uint32_t>(v, sampling & 0x0f);
      }
      strip.mcu_width = 8 * h;
      strip.mcu_height = 8 * v;
      frame = true;
    } else if (marker > kSof0 && marker <= 0xcf && marker != kDht && marker != kJpg &&
               marker != kDac) {
      return std::unexpected("a strip is not a baseline JPEG");
    } else if (marker == kDri) {
      // The joined file carries one interval of its own, so a strip's own interval would conflict
      // with it.
      return std::unexpected("a strip has restart markers of its own");
    } else if (marker == kSos) {
      if (!frame) return std::unexpected("a strip has no frame header");
      strip.sos_at = at;
      strip.data_at = end;
      // The data is taken to run up to the end-of-image marker already checked at the end of the
      // bytes.
      strip.data_end = bytes.size() - 2;
      return strip;
    }
    at = end;
  }
}

// The header with the height bytes left out, to compare strips' headers.
bool same_header(const Strip& a, const Strip& b) {
  // The compared bytes include the tables, the width, the sampling factors and the scan header.
  auto before = [](const Strip& s) { return s.bytes.subspan(0, s.height_at); };
  auto after = [](const Strip& s) {
    return s.bytes.subspan(s.height_at + 2, s.data_at - s.height_at - 2);
  };
  return std::ranges::equal(before(a), before(b)) && std::ranges::equal(after(a), after(b));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> join_jpeg_strips(
    const std::vector<std::span<const std::uint8_t>>& strips) {
  if (strips.empty()) return std::unexpected("no strip to join");
  std::vector<Strip> parsed;
  for (const auto& bytes : strips) {
    auto strip = parse(bytes);
    if (!strip) return std::unexpected(strip.error());
    parsed.push_back(*strip);
  }
  const Strip& first = parsed.front();
  // A single strip is copied as it is, with no restart interval added.
  if (parsed.size() == 1) return std::vector<std::uint8_t>(first.bytes.begin(), first.bytes.end());

  std::uint32_t total = 0;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const Strip& s = parsed[i];
    const bool last = i + 1 == parsed.size();
    if (!same_header(s, first)) return std::unexpected("the strips were encoded differently");
    // Each strip but the last must be exactly as high as the first; the last may be shorter but
    // not empty.
    if (s.height == 0 || (last ? s.height > first.height : s.height != first.height)) {
      return std::unexpected("the strips are not equally high");
    }
    total += s.height;
  }
  // Only the first height is checked: restarts fall at each interval's end, which the last strip
  // need not fill.
  if (first.height % first.mcu_height != 0) {
    return std::unexpected(fmt::format("a strip of {} rows is not a whole number of {}-row MCUs",
                                       first.height, first.mcu_height));
  }
  // For example, 1920 wide with 16-row MCUs and 64-row strips gives 120 MCU columns times 4 MCU
  // rows, so 480 MCUs per interval.
  const std::uint32_t interval =
      (first.width + first.mcu_width - 1) / first.mcu_width * (first.height / first.mcu_height);
  if (interval > 0xffff) return std::unexpected("a strip holds too many MCUs for one interval");
  // The interval and the frame height are both 16-bit fields.
  if (total > 0xffff) return std::unexpected("the joined image would be too high for a JPEG");

  // The header plus the 6-byte restart segment, then each strip's data plus two bytes for the
  // restart or end marker after it.
  std::size_t size = first.data_at + 6;
  for (const Strip& s : parsed) size += s.data_end - s.data_at + 2;
  std::vector<std::uint8_t> out;
  out.reserve(size);
  auto append = [&out](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  const auto header = first.bytes;
  append(header.subspan(0, first.height_at));
  out.push_back(static_cast<std::uint8_t>(total >> 8));
  out.push_back(static_cast<std::uint8_t>(total & 0xff));
  append(header.subspan(first.height_at + 2, first.sos_at - first.height_at - 2));
  const std::uint8_t dri[] = {0xff,
                              kDri,
                              0x00,
                              0x04,
                              static_cast<std::uint8_t>(interval >> 8),
                              static_cast<std::uint8_t>(interval & 0xff)};
  append(dri);
  append(header.subspan(first.sos_at, first.data_at - first.sos_at));
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const Strip& s = parsed[i];
    append(s.bytes.subspan(s.data_at, s.data_end - s.data_at));
    if (i + 1 < parsed.size()) {
      out.push_back(0xff);
      // Restart markers cycle through RST0 to RST7, so the ninth boundary is again RST0.
      out.push_back(static_cast<std::uint8_t>(kRst0 + i % 8));
    }
  }
  out.push_back(0xff);
  out.push_back(kEoi);
  return out;
}

}  // namespace tavelo::audio

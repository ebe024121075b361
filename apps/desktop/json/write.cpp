/*
 * Turns numbers and JSON values into text for writing and for decoding messages. shortest() widens
 * a float to the double that prints as the float's own shortest digits. dump() writes nlohmann
 * values compactly. display_float() takes a double's shortest scientific digits and places the
 * decimal point itself.
 */
#include "json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tavelo::json {

double shortest(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  std::array<char, 64> buf{};
  // For a float, to_chars gives the fewest digits that read back to that same float. Read as a
  // double, 0.1f becomes exactly 0.1 instead of its widened 0.10000000149011612.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f);
  if (ec != std::errc{}) return static_cast<double>(f);
  double d = 0.0;
  auto [ptr, ec2] = std::from_chars(buf.data(), end, d);
  // Any failure, or digits left unread, falls back to plain widening.
  if (ec2 != std::errc{} || ptr != end) return static_cast<double>(f);
  return d;
}

std::string dump(const nlohmann::ordered_json& j) {
  // An indent of -1 writes compactly; false for ensure_ascii leaves UTF-8 unescaped.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.25e-07", then laid out positionally.
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));

  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent keeps its sign, as in "e+03" or "e-07"; atoi reads both.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // The decimal point goes after `point` digits (may be <= 0 or beyond the digits).
  const long point = static_cast<long>(exponent) + 1;
  const long n = static_cast<long>(digits.size());
  // "-1.25e-07": digits "125", point -6, giving "-0." plus six zeros plus "125", that is
  // "-0.000000125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace tavelo::json

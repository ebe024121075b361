#pragma once
// The one conversion of a floating-point sample to a signed 16-bit one, shared by the
// microphone's float formats and the system audio.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>

namespace tavelo::audio {

// v × 32767 in F's own precision (full scale stays symmetric), limited to the 16-bit range and
// truncated toward zero; only values below -1.0 reach -32768, and NaN becomes silence.
template <std::floating_point F>
std::int16_t float_to_i16(F value) {
  const F scaled = value * F(32767);
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int16_t>(std::clamp(scaled, F(-32768), F(32767)));
}

}  // namespace tavelo::audio

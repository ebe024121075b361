#pragma once
// A plain double-precision Lanczos3 resize, written out for tests: weights 3 sin(pi x)
// sin(pi x / 3) / (pi x)^2 over the source pixels within 3 output pixels of the output pixel's
// centre (centres aligned: source x = (x + 0.5) * factor - 0.5), normalised, edges repeated.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace tavelo::testing {

inline double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (std::fabs(x) >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// Values of 3 bands per pixel, rows top to bottom.
struct Plane {
  int width = 0, height = 0;
  std::vector<double> values;
  double& at(int x, int y, int band) {
    return values[(static_cast<std::size_t>(y) * width + x) * 3 + band];
  }
};

// One pass, along the rows (to `out_size` columns) or along the columns (to `out_size` rows).
inline Plane lanczos_pass(Plane& in, int out_size, bool along_rows) {
  const int in_size = along_rows ? in.width : in.height;
  const int across = along_rows ? in.height : in.width;
  Plane out{along_rows ? out_size : in.width, along_rows ? in.height : out_size, {}};
  out.values.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  const double factor = static_cast<double>(in_size) / out_size;
  for (int o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * factor - 0.5;
    std::vector<std::pair<int, double>> taps;
    double sum = 0;
    for (int i = static_cast<int>(std::floor(centre - 3 * factor));
         i <= static_cast<int>(std::ceil(centre + 3 * factor)); ++i) {
      const double weight = lanczos3((i - centre) / factor);
      if (weight == 0.0) continue;
      taps.emplace_back(std::clamp(i, 0, in_size - 1), weight);
      sum += weight;
    }
    for (int k = 0; k < across; ++k) {
      for (int band = 0; band < 3; ++band) {
        double value = 0;
        for (const auto& [i, weight] : taps) {
          value += weight * (along_rows ? in.at(i, k, band) : in.at(k, i, band));
        }
        (along_rows ? out.at(o, k, band) : out.at(k, o, band)) = value / sum;
      }
    }
  }
  return out;
}

// The colour bands of RGBA pixels.
inline Plane rgb_plane(const std::vector<std::uint8_t>& rgba, int width, int height) {
  Plane plane{width, height, {}};
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 4 != 3) plane.values.push_back(rgba[i]);
  }
  return plane;
}

}  // namespace tavelo::testing

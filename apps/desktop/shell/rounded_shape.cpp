#include "shell/rounded_shape.hpp"

#include <algorithm>
#include <cmath>

namespace tavelo::shell {

std::vector<ShapeRect> rounded_rect(int width, int height, int radius) {
  std::vector<ShapeRect> rects;
  if (width <= 0 || height <= 0) return rects;
  const int r = std::clamp(radius, 0, std::min(width, height) / 2);

  // How far row y (0 = the outermost row of a corner) is cut in on each side: the first pixel
  // whose centre lies on or inside the corner's circle.
  auto inset = [r](int y) {
    const double dy = r - y - 0.5;
    return static_cast<int>(std::ceil(r - std::sqrt(static_cast<double>(r) * r - dy * dy) - 0.5));
  };
  // Rows of one corner, neighbours with the same inset joined into one rectangle.
  struct Band {
    int first_row, rows, inset;
  };
  std::vector<Band> bands;
  for (int y = 0; y < r; ++y) {
    const int in = inset(y);
    if (!bands.empty() && bands.back().inset == in) {
      ++bands.back().rows;
    } else {
      bands.push_back({y, 1, in});
    }
  }

  for (const Band& b : bands) rects.push_back({b.inset, b.first_row, width - 2 * b.inset, b.rows});
  if (height > 2 * r) rects.push_back({0, r, width, height - 2 * r});
  for (auto b = bands.rbegin(); b != bands.rend(); ++b) {
    rects.push_back({b->inset, height - b->first_row - b->rows, width - 2 * b->inset, b->rows});
  }
  return rects;
}

}  // namespace tavelo::shell

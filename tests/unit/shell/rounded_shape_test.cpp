/*
 * Checks rounded_rect, which describes a shape with rounded corners as a list of rectangles, by
 * painting every rectangle into a pixel grid and comparing each pixel's count with a direct test
 * against the outline.
 */
#include "shell/rounded_shape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tavelo::shell {
namespace {

// Whether a pixel's centre lies inside the rounded outline, computed directly.
bool inside(int x, int y, int width, int height, int r) {
  // Clamping the centre into the rectangle inset by r gives zero distance along the straight edges
  // and the distance to the corner circle's centre near a corner: at 900 by 520 with r 10, pixel
  // (2,2) is 7.5 off on each axis, 112.5 > 100, so it is cut, while (3,3) gives 84.5 and stays.
  const double px = x + 0.5, py = y + 0.5;
  const double cx = std::clamp(px, double(r), double(width - r));
  const double cy = std::clamp(py, double(r), double(height - r));
  return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= double(r) * r;
}

TEST(RoundedShape, CoversExactlyThePixelsInsideTheOutlineEachOnce) {
  struct Case {
    int width, height, radius, effective_radius;
  };
  // The outline is checked against the expected radius, so rounded_rect must itself limit a radius
  // larger than half the shorter side: 5 / 2 gives 2, and a 1 by 1 area gives 0.
  const Case cases[] = {
      {900, 520, 10, 10},    // the expanded window
      {440, 44, 10, 10},     // the collapsed bar
      {1800, 1040, 20, 20},  // the expanded window at scale 2
      {20, 20, 10, 10},      // a circle
      {5, 30, 10, 2},        // the radius is limited to half the shorter side
      {7, 7, 0, 0},          // no rounding
      {1, 1, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " r" << c.radius);
    std::vector<int> cover(std::size_t(c.width) * c.height, 0);
    for (const ShapeRect& rect : rounded_rect(c.width, c.height, c.radius)) {
      ASSERT_GE(rect.x, 0);
      ASSERT_GE(rect.y, 0);
      ASSERT_GT(rect.width, 0);
      ASSERT_GT(rect.height, 0);
      ASSERT_LE(rect.x + rect.width, c.width);
      ASSERT_LE(rect.y + rect.height, c.height);
      for (int y = rect.y; y < rect.y + rect.height; ++y)
        for (int x = rect.x; x < rect.x + rect.width; ++x) ++cover[std::size_t(y) * c.width + x];
    }
    // A pixel covered twice by overlapping rectangles counts as wrong just like a missed one.
    int wrong = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        wrong += cover[std::size_t(y) * c.width + x] !=
                 (inside(x, y, c.width, c.height, c.effective_radius) ? 1 : 0);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(RoundedShape, TheCornerPixelsAreCutAndTheEdgesKept) {
  auto covers = [](const std::vector<ShapeRect>& rects, int x, int y) {
    return std::any_of(rects.begin(), rects.end(), [&](const ShapeRect& r) {
      return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
  };
  const auto rects = rounded_rect(900, 520, 10);
  for (auto [x, y] : {std::pair{0, 0}, {899, 0}, {0, 519}, {899, 519}, {2, 2}, {897, 517}}) {
    EXPECT_FALSE(covers(rects, x, y)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{450, 0}, {0, 260}, {899, 260}, {450, 519}, {3, 3}, {10, 0}}) {
    EXPECT_TRUE(covers(rects, x, y)) << x << "," << y;
  }
}

TEST(RoundedShape, AnEmptyAreaHasNoRectangles) {
  EXPECT_TRUE(rounded_rect(0, 520, 10).empty());
  EXPECT_TRUE(rounded_rect(900, -1, 10).empty());
}

}  // namespace
}  // namespace tavelo::shell

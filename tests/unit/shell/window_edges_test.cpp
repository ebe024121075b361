#include "shell/window_edges.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "shell/rounded_shape.hpp"

namespace tavelo::shell {
namespace {

constexpr EdgeBand kBand = kWindowEdgeBand;

TEST(WindowEdges, TheBandAndTheCornersSquaresAreTheEdgesTheRestIsThePage) {
  using E = WindowEdge;
  struct Case {
    int x, y;
    std::optional<WindowEdge> edge;
  };
  // A 900 by 520 window.
  const Case cases[] = {
      {0, 0, E::NorthWest},
      {15, 15, E::NorthWest},
      {16, 0, E::North},
      {450, 4, E::North},
      {450, 5, std::nullopt},
      {883, 0, E::North},
      {884, 0, E::NorthEast},
      {885, 0, E::NorthEast},
      {899, 15, E::NorthEast},
      {899, 16, E::East},
      {895, 260, E::East},
      {894, 260, std::nullopt},
      {0, 260, E::West},
      {4, 260, E::West},
      {5, 260, std::nullopt},
      {15, 260, std::nullopt},
      {0, 504, E::SouthWest},
      {15, 519, E::SouthWest},
      {16, 519, E::South},
      {450, 515, E::South},
      {450, 514, std::nullopt},
      {899, 519, E::SouthEast},
      {884, 504, E::SouthEast},
      {450, 260, std::nullopt},
      // Outside the window.
      {-1, 260, std::nullopt},
      {900, 260, std::nullopt},
      {450, 520, std::nullopt},
      {450, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(edge_at(c.x, c.y, 900, 520, kBand), c.edge);
  }
}

TEST(WindowEdges, EveryEdgeHasPixelsInsideTheRoundedOutline) {
  // The corners cut by the window's shape take no pointer events: what is left of each square
  // and of each band must still be on the window.
  const int width = 900, height = 520;
  const auto rects = rounded_rect(width, height, 10);
  auto on_window = [&](int x, int y) {
    for (const ShapeRect& r : rects) {
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
  };
  int found[8] = {};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!on_window(x, y)) continue;
      if (auto edge = edge_at(x, y, width, height, kBand)) ++found[static_cast<int>(*edge)];
    }
  }
  for (int e = 0; e < 8; ++e) {
    SCOPED_TRACE(e);
    // At least a 5 by 5 patch of each corner's square is left inside the cut.
    EXPECT_GE(found[e], 25);
  }
}

}  // namespace
}  // namespace tavelo::shell

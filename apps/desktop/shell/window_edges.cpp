/*
 * Maps a point of a frameless window to the resize edge under it: the corner squares are tested
 * before the thin side bands, so a point lying in both gets the diagonal edge.
 */
#include "shell/window_edges.hpp"

namespace tavelo::shell {

std::optional<WindowEdge> edge_at(int x, int y, int width, int height, EdgeBand band) {
  if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
  // For width 200 and side 5, right holds for x from 195 to 199; a point outside every band and
  // square gives none.
  const bool left = x < band.side, right = x >= width - band.side;
  const bool top = y < band.side, bottom = y >= height - band.side;
  const bool left_square = x < band.corner, right_square = x >= width - band.corner;
  const bool top_square = y < band.corner, bottom_square = y >= height - band.corner;
  // The squares first: the rounded corners cut most of the bands away where two sides meet.
  if (top_square && left_square) return WindowEdge::NorthWest;
  if (top_square && right_square) return WindowEdge::NorthEast;
  if (bottom_square && left_square) return WindowEdge::SouthWest;
  if (bottom_square && right_square) return WindowEdge::SouthEast;
  if (top) return WindowEdge::North;
  if (bottom) return WindowEdge::South;
  if (left) return WindowEdge::West;
  if (right) return WindowEdge::East;
  return std::nullopt;
}

}  // namespace tavelo::shell

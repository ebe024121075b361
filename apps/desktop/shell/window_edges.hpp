#pragma once
// Which edge of a window without a frame a point is on: a thin band along each side and a larger
// square at each corner start the window manager's resize from there.

#include <optional>

namespace tavelo::shell {

enum class WindowEdge { NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast };

struct EdgeBand {
  int side = 0;    // how far in from each side the band reaches
  int corner = 0;  // the side of the square at each corner
};

// The window's band, in logical pixels: wide enough to find with the pointer, narrow enough to
// leave the page's controls alone (the header bar's buttons start 16 pixels in from the sides).
// The corners' squares reach past the rounded cut (radius 10), so each has pixels on the window.
inline constexpr EdgeBand kWindowEdgeBand{.side = 5, .corner = 16};

// The edge under (x, y) of a width x height window, all in the same pixels with (0, 0) its top
// left pixel; none inside the band or outside the window.
std::optional<WindowEdge> edge_at(int x, int y, int width, int height, EdgeBand band);

}  // namespace tavelo::shell

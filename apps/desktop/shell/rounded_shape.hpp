#pragma once
// The outline of a window with rounded corners as the rectangles of an X shape: a window
// manager or compositor is not needed for the corners to be cut, and a hard-edged outline looks
// the same with and without one.

#include <vector>

namespace tavelo::shell {

struct ShapeRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The rectangles that together cover a width x height area whose four corners are rounded with
// the given radius (all in the same pixels), top to bottom. A pixel is inside when its centre is
// inside the rounded outline. The radius is limited to half the shorter side; an empty area has
// no rectangles.
std::vector<ShapeRect> rounded_rect(int width, int height, int radius);

}  // namespace tavelo::shell

/* Prints the bounding shape of an X window as rectangles, one "x y width height" a line, in the
 * window's own coordinates (an unshaped window is one rectangle of its whole size). */
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 1;
  int count = 0, ordering = 0;
  XRectangle* rects =
      XShapeGetRectangles(d, (Window)strtoul(argv[1], NULL, 0), ShapeBounding, &count, &ordering);
  for (int i = 0; i < count; ++i) {
    printf("%d %d %u %u\n", rects[i].x, rects[i].y, rects[i].width, rects[i].height);
  }
  if (rects != NULL) XFree(rects);
  XCloseDisplay(d);
  return 0;
}

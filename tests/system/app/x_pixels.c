/* Writes what the X server shows in a rectangle of the screen, as a binary PPM (P6) on standard
 * output: x_pixels X Y WIDTH HEIGHT. It reads the root window, so the picture is the one on
 * screen, not one the program draws again for the asking. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return (unsigned)(((pixel >> shift) & mask) * 255 / mask);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: x_pixels X Y WIDTH HEIGHT\n");
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]);
  unsigned width = (unsigned)atoi(argv[3]), height = (unsigned)atoi(argv[4]);
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "x_pixels: cannot open the display\n");
    return 1;
  }
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
  if (image == NULL) {
    fprintf(stderr, "x_pixels: the rectangle is not on the screen\n");
    return 1;
  }
  printf("P6\n%u %u\n255\n", width, height);
  for (unsigned row = 0; row < height; ++row) {
    for (unsigned col = 0; col < width; ++col) {
      unsigned long pixel = XGetPixel(image, (int)col, (int)row);
      putchar((int)channel(pixel, image->red_mask));
      putchar((int)channel(pixel, image->green_mask));
      putchar((int)channel(pixel, image->blue_mask));
    }
  }
  XDestroyImage(image);
  XCloseDisplay(d);
  return fflush(stdout) == 0 ? 0 : 1;
}

/* Another application's X11 window of one colour:
 *
 *   x_paint X Y WIDTH HEIGHT RRGGBB
 *
 * maps it at the given place (as the user placed it, so the window manager keeps it there), gives
 * it the keyboard focus and prints "shown" once it is drawn. Each line "raise" on standard input
 * raises it above the other windows and focuses it again, then prints "raised". It ends when its
 * standard input closes. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void front(Display* d, Window w) {
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: x_paint X Y WIDTH HEIGHT RRGGBB\n");
    return 2;
  }
  const int x = atoi(argv[1]), y = atoi(argv[2]);
  const unsigned width = (unsigned)atoi(argv[3]), height = (unsigned)atoi(argv[4]);
  const unsigned long colour = strtoul(argv[5], NULL, 16);
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) {
    fprintf(stderr, "x_paint: cannot open the display\n");
    return 1;
  }
  XVisualInfo visual;
  if (!XMatchVisualInfo(d, DefaultScreen(d), 24, TrueColor, &visual)) {
    fprintf(stderr, "x_paint: no 24-bit TrueColor visual\n");
    return 1;
  }
  XSetWindowAttributes attributes = {0};
  attributes.background_pixel = colour;
  attributes.border_pixel = 0;
  attributes.colormap = XCreateColormap(d, DefaultRootWindow(d), visual.visual, AllocNone);
  Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 24, InputOutput,
                           visual.visual, CWBackPixel | CWBorderPixel | CWColormap, &attributes);
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = USPosition | USSize;
  hints->x = x;
  hints->y = y;
  hints->width = (int)width;
  hints->height = (int)height;
  XSetWMNormalHints(d, w, hints);
  XFree(hints);
  XStoreName(d, w, "x_paint");
  XSelectInput(d, w, ExposureMask | StructureNotifyMask);
  XMapRaised(d, w);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == Expose) break;
  }
  front(d, w);
  puts("shown");
  fflush(stdout);
  char line[64];
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (strcmp(line, "raise\n") == 0) {
      front(d, w);
      puts("raised");
      fflush(stdout);
    }
  }
  XCloseDisplay(d);
  return 0;
}

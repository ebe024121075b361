/* What the X server is asked to draw of the program's windows for a while: the X DAMAGE
 * extension's rectangles on every mapped window of the display, summed.
 *
 *   x_damage <seconds>
 *
 * Prints one line, "<rectangles> <pixels> <widest width> <widest height>", the area of every
 * rectangle reported in that time, and the largest one. The windows' first report (each one
 * whole, as the extension starts) is left out. Exits 1 with a sentence on standard error when the
 * display or the extension is missing. */
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void take_events(Display* display, int damage_event, int counting, long* rectangles,
                        double* pixels, int* widest_w, int* widest_h) {
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != damage_event + XDamageNotify || !counting) continue;
    const XDamageNotifyEvent* damage = (const XDamageNotifyEvent*)&event;
    const double area = (double)damage->area.width * damage->area.height;
    *rectangles += 1;
    *pixels += area;
    if (area > (double)*widest_w * *widest_h) {
      *widest_w = damage->area.width;
      *widest_h = damage->area.height;
    }
  }
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 0;
  if (seconds <= 0) {
    fprintf(stderr, "usage: x_damage <seconds>\n");
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "x_damage: cannot open the display\n");
    return 1;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fprintf(stderr, "x_damage: the X server has no DAMAGE extension\n");
    return 1;
  }
  Window root = DefaultRootWindow(display), parent = 0, *children = NULL;
  unsigned count = 0;
  XQueryTree(display, root, &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; i++) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) &&
        attributes.class == InputOutput && attributes.map_state == IsViewable)
      XDamageCreate(display, children[i], XDamageReportRawRectangles);
  }
  if (children != NULL) XFree(children);
  XSync(display, False);

  long rectangles = 0;
  double pixels = 0;
  int widest_w = 0, widest_h = 0;
  /* The first reports cover each window whole: they are read and dropped. */
  const double settle = now() + 0.1;
  for (double t = now(); t < settle; t = now()) {
    take_events(display, damage_event, 0, &rectangles, &pixels, &widest_w, &widest_h);
    struct timeval wait = {0, 10000};
    select(0, NULL, NULL, NULL, &wait);
  }
  const double end = now() + seconds;
  for (double t = now(); t < end; t = now()) {
    take_events(display, damage_event, 1, &rectangles, &pixels, &widest_w, &widest_h);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ConnectionNumber(display), &readable);
    const double left = end - t;
    struct timeval wait = {(long)left, (long)((left - (long)left) * 1e6)};
    select(ConnectionNumber(display) + 1, &readable, NULL, NULL, &wait);
  }
  take_events(display, damage_event, 1, &rectangles, &pixels, &widest_w, &widest_h);
  printf("%ld %.0f %d %d\n", rectangles, pixels, widest_w, widest_h);
  XCloseDisplay(display);
  return 0;
}

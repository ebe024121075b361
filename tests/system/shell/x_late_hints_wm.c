// A window manager for tests that reads a window's size hints late, as one does that fetches a
// changed property asynchronously: a size request is decided by the hints it knew before the
// request came, and changed hints are read 100 ms after they changed, when it also holds the
// window to their least and largest size. Windows are mapped where they ask, without a frame.
//   x_late_hints_wm      (on $DISPLAY; prints "ready" once it manages the display)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <time.h>

#define MAX_CLIENTS 256
#define LATE_MS 100

struct client {
  Window window;
  XSizeHints hints;  // as last read
  long due_ms;       // when the changed hints are read; 0: nothing pending
};

static struct client clients[MAX_CLIENTS];
static int client_count;

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static int other_wm_error(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  fprintf(stderr, "x_late_hints_wm: another window manager runs on the display\n");
  exit(1);
}

static int ignore_error(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;  // a window that went away between two requests
  return 0;
}

static void read_hints(Display* display, struct client* c) {
  long supplied = 0;
  c->hints.flags = 0;
  XGetWMNormalHints(display, c->window, &c->hints, &supplied);
}

static struct client* find(Window window) {
  for (int i = 0; i < client_count; ++i)
    if (clients[i].window == window) return &clients[i];
  return NULL;
}

static struct client* add(Display* display, Window window) {
  struct client* c = find(window);
  if (c != NULL || client_count == MAX_CLIENTS) return c;
  c = &clients[client_count++];
  c->window = window;
  c->due_ms = 0;
  XSelectInput(display, window, PropertyChangeMask | StructureNotifyMask);
  read_hints(display, c);
  return c;
}

static void drop(Window window) {
  for (int i = 0; i < client_count; ++i) {
    if (clients[i].window == window) {
      clients[i] = clients[--client_count];
      return;
    }
  }
}

static void clamp(const XSizeHints* hints, int* width, int* height) {
  if (hints->flags & PMinSize) {
    if (*width < hints->min_width) *width = hints->min_width;
    if (*height < hints->min_height) *height = hints->min_height;
  }
  if (hints->flags & PMaxSize) {
    if (hints->max_width > 0 && *width > hints->max_width) *width = hints->max_width;
    if (hints->max_height > 0 && *height > hints->max_height) *height = hints->max_height;
  }
}

// Tells the window where it is when the server has nothing to tell it (nothing changed).
static void send_configure(Display* display, Window window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a)) return;
  XEvent e = {0};
  e.xconfigure.type = ConfigureNotify;
  e.xconfigure.event = window;
  e.xconfigure.window = window;
  e.xconfigure.x = a.x;
  e.xconfigure.y = a.y;
  e.xconfigure.width = a.width;
  e.xconfigure.height = a.height;
  e.xconfigure.border_width = a.border_width;
  e.xconfigure.above = None;
  e.xconfigure.override_redirect = False;
  XSendEvent(display, window, False, StructureNotifyMask, &e);
}

static void configure_request(Display* display, const XConfigureRequestEvent* r) {
  struct client* c = find(r->window);
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, r->window, &a)) return;
  XWindowChanges changes = {0};
  changes.x = (r->value_mask & CWX) ? r->x : a.x;
  changes.y = (r->value_mask & CWY) ? r->y : a.y;
  int width = (r->value_mask & CWWidth) ? r->width : a.width;
  int height = (r->value_mask & CWHeight) ? r->height : a.height;
  if (c != NULL) clamp(&c->hints, &width, &height);
  changes.width = width;
  changes.height = height;
  const int same = changes.x == a.x && changes.y == a.y && width == a.width && height == a.height;
  XConfigureWindow(display, r->window, CWX | CWY | CWWidth | CWHeight, &changes);
  if (same) send_configure(display, r->window);
}

static void read_late_hints(Display* display, long now) {
  for (int i = 0; i < client_count; ++i) {
    struct client* c = &clients[i];
    if (c->due_ms == 0 || c->due_ms > now) continue;
    c->due_ms = 0;
    read_hints(display, c);
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, c->window, &a)) continue;
    int width = a.width, height = a.height;
    clamp(&c->hints, &width, &height);
    if (width != a.width || height != a.height) XResizeWindow(display, c->window, width, height);
  }
}

static long next_due(void) {
  long due = 0;
  for (int i = 0; i < client_count; ++i)
    if (clients[i].due_ms != 0 && (due == 0 || clients[i].due_ms < due)) due = clients[i].due_ms;
  return due;
}

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "x_late_hints_wm: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  XSetErrorHandler(other_wm_error);
  XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(display, False);
  XSetErrorHandler(ignore_error);

  // The supporting window of EWMH, so that a test can see that a window manager runs.
  const Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  const Atom supporting = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(display, root, supporting, XA_WINDOW, 32, PropModeReplace,
                  (const unsigned char*)&check, 1);
  XChangeProperty(display, check, supporting, XA_WINDOW, 32, PropModeReplace,
                  (const unsigned char*)&check, 1);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);

  const int fd = ConnectionNumber(display);
  for (;;) {
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      switch (e.type) {
        case MapRequest:
          add(display, e.xmaprequest.window);
          XMapWindow(display, e.xmaprequest.window);
          break;
        case ConfigureRequest:
          configure_request(display, &e.xconfigurerequest);
          break;
        case PropertyNotify:
          if (e.xproperty.atom == XA_WM_NORMAL_HINTS) {
            struct client* c = find(e.xproperty.window);
            if (c != NULL && c->due_ms == 0) c->due_ms = now_ms() + LATE_MS;
          }
          break;
        case DestroyNotify:
          drop(e.xdestroywindow.window);
          break;
        default:
          break;
      }
    }
    read_late_hints(display, now_ms());
    // Its round trips may have read events into the queue, where select() would not see them.
    if (XEventsQueued(display, QueuedAfterFlush) > 0) continue;
    const long due = next_due();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval wait = {0, 0};
    if (due != 0) {
      long left = due - now_ms();
      if (left < 0) left = 0;
      wait.tv_sec = left / 1000;
      wait.tv_usec = (left % 1000) * 1000;
    }
    select(fd + 1, &readable, NULL, NULL, due != 0 ? &wait : NULL);
  }
}

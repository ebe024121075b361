/* Another X client holding Control+<key> on the root window, as another program's global
 * shortcut would, until its standard input closes. Prints "grabbed" once the grab is in place. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 1;
  KeyCode key = XKeysymToKeycode(d, XStringToKeysym(argv[1]));
  if (key == 0) return 1;
  XGrabKey(d, key, ControlMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  puts("grabbed");
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  XCloseDisplay(d);
  return 0;
}

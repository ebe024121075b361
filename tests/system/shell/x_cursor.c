/* Prints the name of the pointer's cursor as the X server shows it now ("e-resize" for a themed
 * cursor loaded by that name, empty for an unnamed one). With --pixels, also its size, hot spot
 * and pixels: a line "width height xhot yhot" and then one ARGB value (hex) per pixel. */
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (d == NULL) return 1;
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return 1;
  XFixesCursorImage* image = XFixesGetCursorImage(d);
  if (image == NULL) return 1;
  printf("%s\n", image->name != NULL ? image->name : "");
  if (argc == 2 && strcmp(argv[1], "--pixels") == 0) {
    printf("%u %u %u %u\n", image->width, image->height, image->xhot, image->yhot);
    for (unsigned long i = 0; i < (unsigned long)image->width * image->height; ++i)
      printf("%08lx%c", image->pixels[i] & 0xffffffffUL,
             i + 1 == (unsigned long)image->width * image->height ? '\n' : ' ');
  }
  XFree(image);
  XCloseDisplay(d);
  return 0;
}

// Presses keys and clicks through KWin's fake-input interface, as a user's keyboard and mouse
// would: KWin hands the events to whichever window has the focus, Wayland or X11, and feeds its
// global shortcuts from them. (An X11 tool injects into Xwayland alone and so bypasses KWin's
// focus.) KWin offers the interface only to a program whose desktop entry names it in
// X-KDE-Wayland-Interfaces.
//
// Reads commands on standard input, one a line, and answers each with "ok" once KWin has
// processed it (a round trip), or with an error sentence:
//   key CODE STATE     an evdev key code (linux/input-event-codes.h), STATE 1 pressed, 0 released
//   move X Y           the pointer to X, Y of the screen
//   button CODE STATE  an evdev button code (BTN_LEFT 272)
// Prints "ready" once the interface is bound.

#include <stdio.h>
#include <string.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* fake_input;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
  }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "fake_input: cannot connect to the Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (fake_input == NULL) {
    fprintf(stderr,
            "fake_input: the compositor offers no org_kde_kwin_fake_input of version 4 to this "
            "program (is its desktop entry with X-KDE-Wayland-Interfaces installed?)\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "Tavelo tests", "presses keys in a test");
  wl_display_roundtrip(display);
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("ready\n");

  char line[128];
  while (fgets(line, sizeof line, stdin) != NULL) {
    unsigned code = 0, state = 0;
    double x = 0, y = 0;
    if (sscanf(line, "key %u %u", &code, &state) == 2) {
      org_kde_kwin_fake_input_keyboard_key(fake_input, code, state);
    } else if (sscanf(line, "button %u %u", &code, &state) == 2) {
      org_kde_kwin_fake_input_button(fake_input, code, state);
    } else if (sscanf(line, "move %lf %lf", &x, &y) == 2) {
      org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_double(x),
                                                      wl_fixed_from_double(y));
    } else {
      printf("fake_input: unknown command: %s", line);
      continue;
    }
    if (wl_display_roundtrip(display) < 0) {
      fprintf(stderr, "fake_input: the Wayland connection broke\n");
      return 1;
    }
    printf("ok\n");
  }
  wl_display_disconnect(display);
  return 0;
}

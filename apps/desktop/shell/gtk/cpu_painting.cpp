#include "shell/gtk/cpu_painting.hpp"

#include <glib.h>

#include <string_view>

#include "shell/gtk/window.hpp"

namespace tavelo::shell {

namespace {

// Whether the kernel offers a GPU's render node (/dev/dri/renderD128 and on).
bool gpu_render_node_present() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

// Whether WebKit draws the page straight into the window, as it does when the variable is set to
// anything but "0" (the shell sets it where there is no GPU).
bool painting_without_compositing() {
  const char* value = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  return value != nullptr && std::string_view(value) != "0";
}

}  // namespace

void paint_on_cpu_without_gpu() {
  // Without a GPU, Mesa's software rasteriser stands in for one, and WebKit's GPU painting then
  // has it compile each of its shaders (with LLVM) the first time it draws with it: the page
  // stops for about half a second now and then in its first minute. The page is small, and
  // WebKit paints it on the processor without such stops. Its compositing of layers would still
  // go through that rasteriser, whose buffers and shader cache cost the web process about a
  // third of its memory at rest and grow with a long meeting; the page is drawn straight into
  // the window instead. A value the user set stays.
  if (!gpu_render_node_present()) {
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  }
}

Result<void> GtkAppWindow::set_page_background_color(Rgba color) {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  GdkRGBA rgba = to_gdk(color);
  // Without compositing, WebKit paints each change of the page over what its picture of the
  // page held there, and where the page lets the window show through, the old picture stays
  // faintly under the new one: scrolled and changed text left shadows. There the page gets an
  // opaque background, the colour over black, which is also what an X server shows for a
  // see-through window when no compositing manager runs.
  if (painting_without_compositing() && rgba.alpha < 1.0) {
    rgba.red *= rgba.alpha;
    rgba.green *= rgba.alpha;
    rgba.blue *= rgba.alpha;
    rgba.alpha = 1.0;
  }
  webkit_web_view_set_background_color(view_, &rgba);
  return {};
}

}  // namespace tavelo::shell

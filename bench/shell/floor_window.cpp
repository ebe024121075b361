// The floor of the program's start-up and idle memory: a bare GTK 3 window with one WebKitGTK
// view that shows the same built page, and nothing else. It uses WebKit as the program does
// (a website data manager with folders of its own under the user's data and cache folders, the
// document-viewer cache model, the page served from memory through a custom URI scheme that is
// secure and CORS-enabled, a 900 by 520 undecorated window with an RGBA visual and a transparent
// page background, the web process in WebKit's bubblewrap sandbox where one can be made, its
// memory measured every five minutes, painting on the processor where there is no GPU), so that
// the difference to the program is what the program adds: its page-side interface, its commands
// and their native work, its facilities.
//
// The page's files are read once at start from the folder given as the first argument that is
// not an option (default: the folder the build embeds into the program) and served as they are.
// `--automation` lets WebKitWebDriver drive the view, which is how the benchmark reads the
// page's load time and waits for it, exactly as it does for the program.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#ifndef TAVELO_FLOOR_PAGE_DIR
#error "TAVELO_FLOOR_PAGE_DIR names the built page's folder"
#endif

namespace {

constexpr std::string_view kScheme = "floor-app";
constexpr std::string_view kOrigin = "floor-app://localhost/";

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Owned = std::unique_ptr<T, GObjectUnref>;

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

struct Asset {
  std::unique_ptr<GBytes, BytesUnref> bytes;
  std::string content_type;
};

// Path below the page's folder ("/index.html", "/assets/x.js") to its bytes.
using Assets = std::map<std::string, Asset, std::less<>>;

std::string content_type_of(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

bool read_folder(const std::string& root, const std::string& below, Assets& assets) {
  std::string folder = root + below;
  GError* error = nullptr;
  GDir* dir = g_dir_open(folder.c_str(), 0, &error);
  if (dir == nullptr) {
    std::fprintf(stderr, "floor: cannot read the page folder %s: %s\n", folder.c_str(),
                 error->message);
    g_error_free(error);
    return false;
  }
  bool ok = true;
  while (const char* name = g_dir_read_name(dir)) {
    std::string relative = below + "/" + name;
    std::string full = root + relative;
    if (g_file_test(full.c_str(), G_FILE_TEST_IS_DIR)) {
      ok = read_folder(root, relative, assets) && ok;
      continue;
    }
    gchar* data = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(full.c_str(), &data, &size, &error)) {
      std::fprintf(stderr, "floor: cannot read %s: %s\n", full.c_str(), error->message);
      g_clear_error(&error);
      ok = false;
      continue;
    }
    assets[relative] = Asset{std::unique_ptr<GBytes, BytesUnref>(g_bytes_new_take(data, size)),
                             content_type_of(relative)};
  }
  g_dir_close(dir);
  return ok;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const Assets*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto found = assets.find(path);
  if (found == assets.end()) found = assets.find("/index.html");
  if (found == assets.end()) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not served", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = found->second.bytes.get();
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  const char* type = found->second.content_type.c_str();
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct Floor {
  Assets assets;
  WebKitWebView* view = nullptr;
};

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "floor");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer floor) -> WebKitWebView* {
                     return static_cast<Floor*>(floor)->view;
                   }),
                   data);
}

// Whether bubblewrap is installed and can make a sandbox here, as the program asks it: one short
// run of it.
bool bubblewrap_works() {
  gchar* bwrap = g_find_program_in_path("bwrap");
  if (bwrap == nullptr) return false;
  const gchar* argv[] = {bwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--unshare-all",
                         "--die-with-parent", "true", nullptr};
  gint status = 0;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL |
                                                         G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, nullptr, nullptr, &status, nullptr);
  g_free(bwrap);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir)) {
    found = found || g_str_has_prefix(name, "renderD");
  }
  g_dir_close(dir);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  std::string page_dir = TAVELO_FLOOR_PAGE_DIR;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
    } else {
      page_dir = argv[i];
    }
  }
  if (!automation) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  if (g_getenv("GDK_BACKEND") == nullptr) g_setenv("GDK_BACKEND", "x11", FALSE);
  // Painted on the processor and without compositing where there is no GPU, as the program has it.
  if (!has_render_node()) {
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "floor: cannot open the display\n");
    return 1;
  }

  Floor floor;
  if (!read_folder(page_dir, "", floor.assets) || floor.assets.count("/index.html") == 0) {
    std::fprintf(stderr, "floor: %s holds no built page (run scripts/build-page)\n",
                 page_dir.c_str());
    return 1;
  }

  std::string data_dir = std::string(g_get_user_data_dir()) + "/tavelo-floor";
  std::string cache_dir = std::string(g_get_user_cache_dir()) + "/tavelo-floor";
  Owned<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  WebKitMemoryPressureSettings* memory_check = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory_check, 300.0);
  Owned<WebKitWebContext> context(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", memory_check, nullptr)));
  webkit_memory_pressure_settings_free(memory_check);
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (bubblewrap_works()) webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), serve, &floor.assets,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started),
                     &floor);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tavelo floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 520);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  floor.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "is-controlled-by-automation", automation, nullptr));
  GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(floor.view, &transparent);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(floor.view, (std::string(kOrigin) + "index.html").c_str());
  gtk_main();
  return 0;
}

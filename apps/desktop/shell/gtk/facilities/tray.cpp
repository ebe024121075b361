// Tray icons, where the desktop has a system tray to show them in.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "shell/gtk/facilities/common.hpp"
#include "shell/gtk/facilities/image.hpp"

namespace tavelo::shell {

namespace {

// Creates and drives tray icons as GtkStatusIcon resources in the app's resource table, so the
// page refers to each one by its numeric rid. The deprecation guards silence compiler warnings for
// the status-icon calls. A process-wide map from each icon's string id to its rid backs lookup and
// removal by id, and rejects a second open icon with the same id. A click on an icon reaches the
// page handler given at creation, but only while the creating window is open and still shows the
// same page. Commands that a status icon cannot carry out still check the rid first, then fail.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
struct TrayIcon : Resource {
  // The page-facing name; when the page gives none it is the rid's decimal text.
  std::string id;
  // Owned reference; the destructor hides the icon before dropping the reference, so closing the
  // resource takes it out of the tray.
  GtkStatusIcon* icon = nullptr;
  // Weak, so the icon never keeps its window alive; a click after the window is gone is dropped.
  std::weak_ptr<GtkAppWindow> window;
  // The window's page_generation at creation; clicks are delivered only while the window still
  // reports this value, so a reloaded page gets no events for a handler it never registered.
  std::uint64_t generation = 0;
  // Page callback id; 0 means no handler, and then clicks are not delivered.
  std::int64_t handler = 0;
  ~TrayIcon() override {
    if (icon != nullptr) {
      gtk_status_icon_set_visible(icon, FALSE);
      g_object_unref(icon);
    }
  }
};
G_GNUC_END_IGNORE_DEPRECATIONS

// A tray exists when some client owns the system-tray selection of the screen.
bool has_system_tray() {
  GdkDisplay* display = gdk_display_get_default();
  // Only X11 displays are checked; on any other display backend this reports no tray, so tray new
  // fails.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // For screen 0 the selection is named _NET_SYSTEM_TRAY_S0; a tray host claims it by owning that
  // selection.
  std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

// Shared by all windows for the life of the process; an icon closed through resources close keeps
// its entry, so readers check that the rid still holds a TrayIcon.
std::map<std::string, std::uint32_t>& tray_ids() {
  static std::map<std::string, std::uint32_t> ids;
  return ids;
}

Result<std::shared_ptr<TrayIcon>> tray_argument(FacilityCall& call) {
  auto rid = call.arguments().integer("rid");
  if (!rid) return std::unexpected(rid.error());
  // The range check comes before the narrowing cast, so rid -1 or 2^32 is reported as missing
  // instead of wrapping around to some other resource's id.
  auto tray = *rid >= 0 && *rid <= UINT32_MAX ? call.app.resources.get<TrayIcon>(static_cast<std::uint32_t>(*rid))
                                              : nullptr;
  if (!tray) return std::unexpected(fmt::format("there is no tray icon {}", *rid));
  return tray;
}

}  // namespace

void add_tray_facility(FacilityTable& table) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  table[command_name("tray", "new")] = [](FacilityCall& call) {
    // Checked before any argument is read, so without a tray every call fails with the same
    // message.
    if (!has_system_tray()) {
      call.fail("there is no system tray on this desktop to show a tray icon in");
      return;
    }
    auto args = call.arguments();
    TAVELO_TRY(handler, args.optional_integer("handler"));
    // A missing or non-object options value counts as empty, so every option falls back to its
    // default.
    Json options = call.args.contains("options") && call.args["options"].is_object() ? call.args["options"] : Json::object();
    Args o(options, call.name);
    TAVELO_TRY(id, o.optional_string("id"));
    TAVELO_TRY(tooltip, o.optional_string("tooltip"));
    TAVELO_TRY(title, o.optional_string("title"));
    auto tray = std::make_shared<TrayIcon>();
    tray->window = call.window;
    tray->generation = call.window->page_generation();
    tray->handler = handler.value_or(0);
    if (auto icon = o.value("icon")) {
      // The icon must be an unsigned number naming an Image resource; a string or negative value
      // fails like an unknown rid, e.g. icon -3 gives "there is no image -3".
      auto image = icon->is_number_unsigned() ? call.app.resources.get<Image>(icon->get<std::uint32_t>()) : nullptr;
      if (!image) {
        call.fail(fmt::format("there is no image {}", icon->dump()));
        return;
      }
      tray->icon = gtk_status_icon_new_from_pixbuf(image->to_pixbuf().get());
    } else {
      // With no icon given, the theme's generic executable icon is used.
      tray->icon = gtk_status_icon_new_from_icon_name("application-x-executable");
    }
    if (tooltip) gtk_status_icon_set_tooltip_text(tray->icon, tooltip->c_str());
    if (title) gtk_status_icon_set_title(tray->icon, title->c_str());
    // The rid is assigned before the id is chosen because the default id is the rid's text: rid 5
    // gives id "5".
    std::uint32_t rid = call.app.resources.add(tray);
    tray->id = id.value_or(fmt::format("{}", rid));
    // An id stays taken only while its icon is open.
    if (auto taken = tray_ids().find(tray->id);
        taken != tray_ids().end() && call.app.resources.get<TrayIcon>(taken->second)) {
      // The duplicate is already in the resource table, so it is closed again; its destructor
      // hides and releases the status icon.
      call.app.resources.close(rid);
      call.fail(fmt::format("a tray icon {} already exists", tray->id));
      return;
    }
    // May overwrite a stale entry whose icon was closed, as the check above allows.
    tray_ids()[tray->id] = rid;
    std::weak_ptr<TrayIcon> weak = tray;
    // The heap weak_ptr belongs to the signal connection; the destroy notify below frees it when
    // the connection goes away with the icon.
    auto* boxed = std::make_unique<std::weak_ptr<TrayIcon>>(weak).release();
    g_signal_connect_data(
        tray->icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
          auto t = static_cast<std::weak_ptr<TrayIcon>*>(data)->lock();
          if (!t) return;
          auto w = t->window.lock();
          if (w && !w->closed() && t->handler != 0 && w->page_generation() == t->generation) {
            w->deliver(t->handler, Json{{"id", t->id}, {"type", "Click"}, {"button", "Left"}}.dump());
          }
        }),
        boxed, [](gpointer data, GClosure*) { std::unique_ptr<std::weak_ptr<TrayIcon>> owned(static_cast<std::weak_ptr<TrayIcon>*>(data)); },
        GConnectFlags(0));
    // Answered as [rid, id] so the page learns an id that was chosen for it.
    call.ok(Json::array({rid, tray->id}));
  };
  table[command_name("tray", "get_by_id")] = [](FacilityCall& call) {
    TAVELO_TRY(id, call.arguments().string("id"));
    auto it = tray_ids().find(id);
    // A stale entry whose rid no longer holds a tray icon answers null, the same as an unknown id.
    if (it == tray_ids().end() || !call.app.resources.get<TrayIcon>(it->second)) {
      call.ok(nullptr);
      return;
    }
    call.ok(it->second);
  };
  table[command_name("tray", "remove_by_id")] = [](FacilityCall& call) {
    TAVELO_TRY(id, call.arguments().string("id"));
    auto it = tray_ids().find(id);
    // A failed close leaves the entry in the map and fails the call.
    if (it == tray_ids().end() || !call.app.resources.close(it->second)) {
      call.fail(fmt::format("there is no tray icon {}", id));
      return;
    }
    tray_ids().erase(it);
    call.ok(nullptr);
  };
  table[command_name("tray", "set_icon")] = [](FacilityCall& call) {
    TAVELO_TRY(tray, tray_argument(call));
    TAVELO_TRY(image, image_argument(call, "icon"));
    gtk_status_icon_set_from_pixbuf(tray->icon, image->to_pixbuf().get());
    call.ok(nullptr);
  };
  table[command_name("tray", "set_menu")] = [](FacilityCall& call) {
    TAVELO_TRY(tray, tray_argument(call));
    // The tray is resolved first so an unknown rid reports that error rather than the
    // unsupported-feature message.
    call.fail("tray icons on this desktop have no menu of their own; pop up a menu from the icon's handler");
  };
  table[command_name("tray", "set_tooltip")] = [](FacilityCall& call) {
    TAVELO_TRY(tray, tray_argument(call));
    TAVELO_TRY(tooltip, call.arguments().optional_string("tooltip"));
    // An absent tooltip passes null, which clears the tooltip.
    gtk_status_icon_set_tooltip_text(tray->icon, tooltip ? tooltip->c_str() : nullptr);
    call.ok(nullptr);
  };
  table[command_name("tray", "set_title")] = [](FacilityCall& call) {
    TAVELO_TRY(tray, tray_argument(call));
    TAVELO_TRY(title, call.arguments().optional_string("title"));
    // An absent title sets an empty title instead.
    gtk_status_icon_set_title(tray->icon, title ? title->c_str() : "");
    call.ok(nullptr);
  };
  table[command_name("tray", "set_visible")] = [](FacilityCall& call) {
    TAVELO_TRY(tray, tray_argument(call));
    TAVELO_TRY(visible, call.arguments().boolean("visible"));
    gtk_status_icon_set_visible(tray->icon, visible);
    call.ok(nullptr);
  };
  table[command_name("tray", "set_temp_dir_path")] = [](FacilityCall& call) {
    TAVELO_TRY(tray, tray_argument(call));
    call.fail("tray icons on this desktop take their image directly; there is no folder to set");
  };
  table[command_name("tray", "set_icon_as_template")] = [](FacilityCall& call) {
    TAVELO_TRY(tray, tray_argument(call));
    call.fail("this desktop has no template tray icons");
  };
  table[command_name("tray", "set_show_menu_on_left_click")] = [](FacilityCall& call) {
    TAVELO_TRY(tray, tray_argument(call));
    call.fail("tray icons on this desktop have no menu of their own to show");
  };
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace tavelo::shell

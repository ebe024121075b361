// Menus made by the page and shown as pop-ups over a window. This desktop has no application
// or window menu bar, so the commands that would install one say so.
#include <gtk/gtk.h>

#include <algorithm>

#include "shell/gtk/facilities/common.hpp"
#include "shell/gtk/facilities/image.hpp"

namespace tavelo::shell {

namespace {

// The names are the ones the page writes: Item is written "MenuItem", and kind_from and kind_name
// convert between the two.
enum class Kind { Menu, Submenu, Item, Check, Icon, Predefined };

std::optional<Kind> kind_from(std::string_view text) {
  if (text == "Menu") return Kind::Menu;
  if (text == "Submenu") return Kind::Submenu;
  if (text == "MenuItem") return Kind::Item;
  if (text == "Check") return Kind::Check;
  if (text == "Icon") return Kind::Icon;
  if (text == "Predefined") return Kind::Predefined;
  return std::nullopt;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Menu: return "Menu";
    case Kind::Submenu: return "Submenu";
    case Kind::Item: return "MenuItem";
    case Kind::Check: return "Check";
    case Kind::Icon: return "Icon";
    case Kind::Predefined: return "Predefined";
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return "MenuItem";
}

// The predefined items this desktop knows, with their default texts.
struct Predefined {
  std::string_view name;
  std::string_view text;
};
// Lookup is by name; a Predefined entry whose page gave no text takes the text here, and
// "Separator" has none because it is drawn as a line.
constexpr Predefined predefined_items[] = {
    {"Separator", ""},        {"Copy", "Copy"},         {"Cut", "Cut"},
    {"Paste", "Paste"},       {"SelectAll", "Select All"}, {"Undo", "Undo"},
    {"Redo", "Redo"},         {"Minimize", "Minimize"}, {"Maximize", "Maximize"},
    {"Fullscreen", "Full Screen"}, {"CloseWindow", "Close Window"}, {"Quit", "Quit"},
};

// One node of a menu tree, registered as an app resource so that the page addresses it by rid.
// Several containers may hold the same entry through shared_ptr.
struct MenuEntry : Resource {
  Kind kind = Kind::Item;
  std::uint32_t rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::shared_ptr<Image> icon;
  // The name from predefined_items, set only for Kind::Predefined.
  std::string predefined;
  std::vector<std::shared_ptr<MenuEntry>> items;
  // Who hears about activations.
  std::weak_ptr<GtkAppWindow> window;
  // Page generation of the window when the entry was made; activate compares it with the current
  // one before telling the page.
  std::uint64_t generation = 0;
  // Page handler told about activations; 0 means none, so activate only runs predefined actions.
  std::int64_t handler = 0;

  bool is_container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

// The short description returned by remove_at, items and get.
Json entry_json(const MenuEntry& e) {
  return Json{{"rid", e.rid}, {"id", e.id}, {"kind", kind_name(e.kind)}};
}

Result<std::shared_ptr<MenuEntry>> entry_by_rid(FacilityCall& call, std::int64_t rid) {
  // The range check comes before the narrowing cast, so -1 or 2^32 fails as "no menu item" instead
  // of wrapping onto another id.
  auto e = rid >= 0 && rid <= UINT32_MAX ? call.app.resources.get<MenuEntry>(static_cast<std::uint32_t>(rid))
                                         : nullptr;
  if (!e) return std::unexpected(fmt::format("there is no menu or menu item {}", rid));
  return e;
}

Result<std::shared_ptr<MenuEntry>> entry_argument(FacilityCall& call, std::string_view key = "rid") {
  auto rid = call.arguments().integer(key);
  if (!rid) return std::unexpected(rid.error());
  return entry_by_rid(call, *rid);
}

Result<std::shared_ptr<MenuEntry>> container_argument(FacilityCall& call) {
  auto e = entry_argument(call);
  // Errors from entry_argument pass through unchanged; only a found entry is checked for being a
  // Menu or Submenu.
  if (e && !(*e)->is_container()) {
    return std::unexpected(fmt::format("the menu item {} holds no items", (*e)->rid));
  }
  return e;
}

// Whether `target` is `entry` or lies anywhere inside it.
bool contains(const MenuEntry& entry, const MenuEntry* target) {
  if (&entry == target) return true;
  for (const auto& item : entry.items) {
    if (contains(*item, target)) return true;
  }
  return false;
}

// Items are given as resource ids, or as [rid, kind] pairs.
Result<std::vector<std::shared_ptr<MenuEntry>>> items_argument(FacilityCall& call, const Json& list,
                                                               const MenuEntry& parent) {
  // Every item is checked before any is returned, so a caller inserting the list either gets all
  // items or none.
  if (!list.is_array()) return std::unexpected(call.arguments().invalid("items", list, "a sequence of menu items"));
  std::vector<std::shared_ptr<MenuEntry>> out;
  for (const auto& item : list) {
    // The first element of a [rid, kind] pair is the id; the kind part is not read.
    Json rid = item.is_array() && !item.empty() ? item[0] : item;
    if (!rid.is_number_integer() && !rid.is_number_unsigned()) {
      return std::unexpected(call.arguments().invalid("items", item, "a menu item id"));
    }
    auto e = entry_by_rid(call, rid.get<std::int64_t>());
    if (!e) return std::unexpected(e.error());
    if ((*e)->kind == Kind::Menu) return std::unexpected(std::string("a menu cannot be put inside another menu; use a submenu"));
    // A submenu that holds its parent, however deep, would make the menu endless.
    if (contains(**e, &parent)) return std::unexpected(std::string("a submenu cannot hold itself"));
    out.push_back(*e);
  }
  return out;
}

// Depth first in item order: an item is compared before its children, so the first match wins when
// ids repeat.
std::shared_ptr<MenuEntry> find_by_id(const MenuEntry& menu, std::string_view id) {
  for (const auto& item : menu.items) {
    if (item->id == id) return item;
    if (item->is_container()) {
      if (auto inner = find_by_id(*item, id)) return inner;
    }
  }
  return nullptr;
}

Result<std::shared_ptr<MenuEntry>> make_entry(FacilityCall& call, Kind kind, const Json& options,
                                              std::int64_t handler) {
  // Options are read and checked before the entry is registered, so an error up to the items check
  // leaves no resource behind.
  auto e = std::make_shared<MenuEntry>();
  e->kind = kind;
  e->window = call.window;
  e->generation = call.window->page_generation();
  e->handler = handler;
  Args o(options, call.name);
  auto id = o.optional_string("id");
  if (!id) return std::unexpected(id.error());
  auto text = o.optional_string("text");
  if (!text) return std::unexpected(text.error());
  auto enabled = o.optional_boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto checked = o.optional_boolean("checked");
  if (!checked) return std::unexpected(checked.error());
  auto accelerator = o.optional_string("accelerator");
  if (!accelerator) return std::unexpected(accelerator.error());
  e->text = text->value_or("");
  e->enabled = enabled->value_or(true);
  e->checked = checked->value_or(false);
  if (*accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    // The text is only checked here; gtk_accelerator_parse leaves key at 0 for anything it cannot
    // read. The parse runs again when the widget is built.
    gtk_accelerator_parse(accelerator->value().c_str(), &key, &mods);
    if (key == 0) return std::unexpected(fmt::format("{} is not a key combination", accelerator->value()));
    e->accelerator = *accelerator;
  }
  if (kind == Kind::Predefined) {
    auto item = o.string("item");
    if (!item) return std::unexpected(item.error());
    auto it = std::find_if(std::begin(predefined_items), std::end(predefined_items),
                           [&](const Predefined& p) { return p.name == *item; });
    if (it == std::end(predefined_items)) {
      return std::unexpected(fmt::format("the predefined menu item {} does not exist on this desktop", *item));
    }
    e->predefined = *item;
    if (e->text.empty()) e->text = std::string(it->text);
  }
  if (kind == Kind::Icon) {
    if (auto icon = o.value("icon")) {
      if (!icon->is_number_integer() && !icon->is_number_unsigned()) {
        return std::unexpected(o.invalid("icon", *icon, "an image id"));
      }
      // Only the id's type is checked here; what an id names is up to resources.get, and a miss
      // fails with the id as given.
      auto image = call.app.resources.get<Image>(icon->get<std::uint32_t>());
      if (!image) return std::unexpected(fmt::format("there is no image {}", icon->dump()));
      e->icon = image;
    }
  }
  // The entry needs its rid before the items check, because items_argument tests whether an item
  // already contains this entry. The id defaults to the rid in decimal.
  e->rid = call.app.resources.add(e);
  e->id = id->value_or(fmt::format("{}", e->rid));
  if (e->is_container()) {
    if (auto items = o.value("items")) {
      auto list = items_argument(call, *items, *e);
      if (!list) {
        // Undo the registration so a failed call leaves no half-made menu behind.
        call.app.resources.close(e->rid);
        return std::unexpected(list.error());
      }
      e->items = std::move(*list);
    }
  }
  return e;
}

// Runs what an activated item does: predefined items act on the window; the others tell the page.
void activate(const std::shared_ptr<MenuEntry>& e) {
  auto window = e->window.lock();
  // A check item flips its own state first, whether or not a window still hears about it.
  if (e->kind == Kind::Check) e->checked = !e->checked;
  if (e->kind == Kind::Predefined) {
    // Predefined items never reach the page; they need a live window, and each one acts on that
    // window or its web view. "Quit" closes only this window, like "CloseWindow".
    if (!window || window->closed()) return;
    WebKitWebView* view = window->web_view();
    const std::string& p = e->predefined;
    if (p == "Copy") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
    else if (p == "Cut") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
    else if (p == "Paste") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
    else if (p == "SelectAll") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    else if (p == "Undo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
    else if (p == "Redo") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
    else if (p == "Minimize") (void)window->minimize();
    else if (p == "Maximize") (void)window->toggle_maximize();
    else if (p == "Fullscreen") gtk_window_fullscreen(window->gtk_window());
    else if (p == "CloseWindow" || p == "Quit") (void)window->close();
    return;
  }
  // The handler is delivered only while the window is open and shows the same page generation that
  // was recorded when the entry was made.
  if (window && !window->closed() && e->handler != 0 && window->page_generation() == e->generation) {
    // The replace error handler swaps invalid UTF-8 in the id for a replacement character instead
    // of throwing.
    window->deliver(e->handler, Json{{"id", e->id}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

// Declared ahead because build_menu and build_widget call each other for submenus.
GtkWidget* build_widget(const std::shared_ptr<MenuEntry>& e);

// New widgets are built from the entry tree on each pop-up, so changes made by set_text,
// set_enabled or set_checked show the next time the menu opens.
GtkWidget* build_menu(const MenuEntry& menu) {
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const auto& item : menu.items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), build_widget(item));
  }
  gtk_widget_show_all(gtk_menu);
  return gtk_menu;
}

GtkWidget* build_widget(const std::shared_ptr<MenuEntry>& e) {
  // A separator is checked first, because it has no label, state or action.
  if (e->kind == Kind::Predefined && e->predefined == "Separator") return gtk_separator_menu_item_new();
  GtkWidget* widget = nullptr;
  if (e->kind == Kind::Check) {
    widget = gtk_check_menu_item_new_with_label(e->text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), e->checked);
  } else if (e->kind == Kind::Icon && e->icon) {
    widget = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // The GtkImage holds its own reference to the pixbuf, so the temporary GRef can drop its own
    // at the end of the line.
    gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(e->icon->to_pixbuf().get()));
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new(e->text.c_str()));
    gtk_container_add(GTK_CONTAINER(widget), box);
  } else {
    widget = gtk_menu_item_new_with_label(e->text.c_str());
  }
  gtk_widget_set_sensitive(widget, e->enabled);
  if (e->accelerator) {
    // Only a child that is an accel label shows the shortcut. An icon item's child is its box, so
    // its accelerator is kept but not drawn.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(e->accelerator->c_str(), &key, &mods);
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    }
  }
  // A submenu item only opens its submenu and gets no activate handler.
  if (e->kind == Kind::Submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(*e));
  } else {
    // The heap weak_ptr belongs to the signal connection: the destroy notify deletes it when the
    // widget goes. Being weak, it does not keep the entry alive, and a closed entry does nothing.
    auto* boxed = std::make_unique<std::weak_ptr<MenuEntry>>(e).release();
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          if (auto entry = static_cast<std::weak_ptr<MenuEntry>*>(data)->lock()) activate(entry);
        }),
        boxed, [](gpointer data, GClosure*) { std::unique_ptr<std::weak_ptr<MenuEntry>> owned(static_cast<std::weak_ptr<MenuEntry>*>(data)); },
        GConnectFlags(0));
  }
  return widget;
}

// Builds App, Edit and Window submenus from predefined items only. Each node is registered, so the
// page can edit it like its own menus, and has handler 0.
std::shared_ptr<MenuEntry> default_menu(FacilityCall& call) {
  auto make = [&](Kind kind, std::string text, std::string predefined = {}) {
    auto e = std::make_shared<MenuEntry>();
    e->kind = kind;
    e->text = std::move(text);
    e->predefined = std::move(predefined);
    e->window = call.window;
    e->generation = call.window->page_generation();
    e->rid = call.app.resources.add(e);
    e->id = fmt::format("{}", e->rid);
    return e;
  };
  auto sep = [&] { return make(Kind::Predefined, "", "Separator"); };
  auto menu = make(Kind::Menu, "");
  // The App submenu takes its title from the package name in the app context.
  auto app = make(Kind::Submenu, call.app.context.package.name);
  app->items = {make(Kind::Predefined, "Quit", "Quit")};
  auto edit = make(Kind::Submenu, "Edit");
  edit->items = {make(Kind::Predefined, "Undo", "Undo"), make(Kind::Predefined, "Redo", "Redo"), sep(),
                 make(Kind::Predefined, "Cut", "Cut"), make(Kind::Predefined, "Copy", "Copy"),
                 make(Kind::Predefined, "Paste", "Paste"), make(Kind::Predefined, "Select All", "SelectAll")};
  auto window = make(Kind::Submenu, "Window");
  window->items = {make(Kind::Predefined, "Minimize", "Minimize"),
                   make(Kind::Predefined, "Maximize", "Maximize"), sep(),
                   make(Kind::Predefined, "Close Window", "CloseWindow")};
  menu->items = {app, edit, window};
  return menu;
}

}  // namespace

void add_menu_facility(FacilityTable& table) {
  // Replies [rid, id]. A missing or non-object "options" is treated as an empty object, and a
  // missing handler as 0.
  table[command_name("menu", "new")] = [](FacilityCall& call) {
    auto args = call.arguments();
    TAVELO_TRY(kind_text, args.string("kind"));
    auto kind = kind_from(kind_text);
    if (!kind) {
      call.fail(fmt::format("{} is not a kind of menu item", kind_text));
      return;
    }
    TAVELO_TRY(handler, args.optional_integer("handler"));
    Json options = call.args.contains("options") && call.args["options"].is_object() ? call.args["options"] : Json::object();
    TAVELO_TRY(entry, make_entry(call, *kind, options, handler.value_or(0)));
    call.ok(Json::array({entry->rid, entry->id}));
  };
  // front puts the items at 0 and ignores at; with no at they go to the end. Example: with 3
  // items, position 3 appends and position 4 fails.
  auto add_items = [](FacilityCall& call, std::optional<std::size_t> at, bool front) {
    TAVELO_TRY(menu, container_argument(call));
    auto list = call.args.contains("items") ? call.args["items"] : Json();
    if (list.is_null()) {
      // A missing or null "items" is reported as missing, not as a list of the wrong type.
      call.fail(call.arguments().missing("items"));
      return;
    }
    TAVELO_TRY(items, items_argument(call, list, *menu));
    std::size_t pos = front ? 0 : at.value_or(menu->items.size());
    if (pos > menu->items.size()) {
      call.fail(fmt::format("position {} is past the end of the menu ({} items)", pos, menu->items.size()));
      return;
    }
    // The list is fully checked before this, so a bad item leaves the menu unchanged.
    menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(pos), items.begin(), items.end());
    call.ok(nullptr);
  };
  table[command_name("menu", "append")] = [add_items](FacilityCall& call) { add_items(call, std::nullopt, false); };
  table[command_name("menu", "prepend")] = [add_items](FacilityCall& call) { add_items(call, std::nullopt, true); };
  table[command_name("menu", "insert")] = [add_items](FacilityCall& call) {
    TAVELO_TRY(position, call.arguments().integer("position"));
    // A negative position is refused here so that the cast to size_t below cannot wrap to a huge
    // index.
    if (position < 0) {
      call.fail(call.arguments().invalid_value("position", fmt::format("invalid value: integer `{}`, expected usize", position)));
      return;
    }
    add_items(call, static_cast<std::size_t>(position), false);
  };
  // Searches only direct children, takes a rid or a [rid, kind] pair, and removes just the first
  // match when an entry appears twice. The entry stays registered.
  table[command_name("menu", "remove")] = [](FacilityCall& call) {
    TAVELO_TRY(menu, container_argument(call));
    Json item = call.args.contains("item") ? call.args["item"] : Json();
    Json rid = item.is_array() && !item.empty() ? item[0] : item;
    if (!rid.is_number_integer() && !rid.is_number_unsigned()) {
      call.fail(item.is_null() ? call.arguments().missing("item") : call.arguments().invalid("item", item, "a menu item id"));
      return;
    }
    auto it = std::find_if(menu->items.begin(), menu->items.end(),
                           [&](const auto& e) { return e->rid == rid.get<std::uint32_t>(); });
    if (it == menu->items.end()) {
      call.fail(fmt::format("the menu {} does not hold the item {}", menu->rid, rid.dump()));
      return;
    }
    menu->items.erase(it);
    call.ok(nullptr);
  };
  table[command_name("menu", "remove_at")] = [](FacilityCall& call) {
    TAVELO_TRY(menu, container_argument(call));
    TAVELO_TRY(position, call.arguments().integer("position"));
    // An out-of-range position is not an error: the reply is null. Otherwise the removed entry's
    // description is returned.
    if (position < 0 || static_cast<std::size_t>(position) >= menu->items.size()) {
      call.ok(nullptr);
      return;
    }
    auto removed = menu->items[static_cast<std::size_t>(position)];
    menu->items.erase(menu->items.begin() + position);
    call.ok(entry_json(*removed));
  };
  table[command_name("menu", "items")] = [](FacilityCall& call) {
    TAVELO_TRY(menu, container_argument(call));
    Json list = Json::array();
    for (const auto& e : menu->items) list.push_back(entry_json(*e));
    call.ok(list);
  };
  // Searches the whole tree by the page's id, through find_by_id, and replies null when nothing
  // matches.
  table[command_name("menu", "get")] = [](FacilityCall& call) {
    TAVELO_TRY(menu, container_argument(call));
    TAVELO_TRY(id, call.arguments().string("id"));
    auto e = find_by_id(*menu, id);
    call.ok(e ? entry_json(*e) : Json(nullptr));
  };
  table[command_name("menu", "popup")] = [](FacilityCall& call) {
    TAVELO_TRY(menu, container_argument(call));
    TAVELO_TRY(window, target_window(call));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    // The window needs a GdkWindow and to be mapped, because the menu is positioned against it.
    if (gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window->gtk_window()))) {
      call.fail(fmt::format("the window {} is not shown, so no menu can pop up over it", window->label()));
      return;
    }
    GtkWidget* gtk_menu = build_menu(*menu);
    gtk_menu_attach_to_widget(GTK_MENU(gtk_menu), GTK_WIDGET(window->web_view()), nullptr);
    // The pop-up goes away with its selection or dismissal.
    g_signal_connect(gtk_menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       // Destruction waits for an idle callback so the menu is not torn down while
                       // its own signal is still being emitted.
                       g_idle_add([](gpointer w) -> gboolean { gtk_widget_destroy(GTK_WIDGET(w)); return G_SOURCE_REMOVE; }, shell);
                     }), nullptr);
    if (auto at = call.arguments().value("at"); at && at->is_object()) {
      Args a(*at, call.name);
      auto x = a.number("x");
      auto y = a.number("y");
      if (!x || !y) {
        // The menu was built before "at" was read, so a bad coordinate must destroy it here.
        gtk_widget_destroy(gtk_menu);
        call.fail(!x ? x.error() : y.error());
        return;
      }
      // A 1x1 rectangle at the page's (x, y) in the window, with the menu's top-left corner on it.
      // Fractions are truncated.
      GdkRectangle rect{static_cast<int>(*x), static_cast<int>(*y), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(gtk_menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(gtk_menu), nullptr);
    }
    call.ok(nullptr);
  };
  // Each call builds and registers a new tree; earlier default menus are left as they are.
  table[command_name("menu", "create_default")] = [](FacilityCall& call) {
    auto menu = default_menu(call);
    call.ok(Json::array({menu->rid, menu->id}));
  };
  table[command_name("menu", "set_as_app_menu")] = [](FacilityCall& call) {
    call.fail("this desktop has no application menu bar to put the menu in");
  };
  table[command_name("menu", "set_as_window_menu")] = [](FacilityCall& call) {
    // The window is resolved first, so a bad window argument reports that error instead of the
    // missing menu bar.
    TAVELO_TRY(window, target_window(call));
    call.fail(fmt::format("the window {} has no menu bar: it is drawn without decorations", window->label()));
  };
  table[command_name("menu", "set_as_windows_menu")] = [](FacilityCall& call) {
    call.fail("this desktop has no application menu bar, so there is no Window menu to set");
  };
  table[command_name("menu", "set_as_help_menu")] = [](FacilityCall& call) {
    call.fail("this desktop has no application menu bar, so there is no Help menu to set");
  };
  table[command_name("menu", "text")] = [](FacilityCall& call) {
    TAVELO_TRY(e, entry_argument(call));
    call.ok(e->text);
  };
  table[command_name("menu", "set_text")] = [](FacilityCall& call) {
    TAVELO_TRY(e, entry_argument(call));
    TAVELO_TRY(text, call.arguments().string("text"));
    e->text = text;
    call.ok(nullptr);
  };
  table[command_name("menu", "is_enabled")] = [](FacilityCall& call) {
    TAVELO_TRY(e, entry_argument(call));
    call.ok(e->enabled);
  };
  table[command_name("menu", "set_enabled")] = [](FacilityCall& call) {
    TAVELO_TRY(e, entry_argument(call));
    TAVELO_TRY(enabled, call.arguments().boolean("enabled"));
    e->enabled = enabled;
    call.ok(nullptr);
  };
  table[command_name("menu", "set_accelerator")] = [](FacilityCall& call) {
    TAVELO_TRY(e, entry_argument(call));
    // Leaving out "accelerator" clears the shortcut; a given one must parse to a key.
    TAVELO_TRY(accelerator, call.arguments().optional_string("accelerator"));
    if (accelerator) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(accelerator->c_str(), &key, &mods);
      if (key == 0) {
        call.fail(fmt::format("{} is not a key combination", *accelerator));
        return;
      }
    }
    e->accelerator = accelerator;
    call.ok(nullptr);
  };
  table[command_name("menu", "is_checked")] = [](FacilityCall& call) {
    TAVELO_TRY(e, entry_argument(call));
    if (e->kind != Kind::Check) {
      call.fail(fmt::format("the menu item {} is not a check item", e->rid));
      return;
    }
    call.ok(e->checked);
  };
  table[command_name("menu", "set_checked")] = [](FacilityCall& call) {
    TAVELO_TRY(e, entry_argument(call));
    // The argument is read before the kind check, so a missing "checked" is reported even on an
    // item that is not a check item.
    TAVELO_TRY(checked, call.arguments().boolean("checked"));
    if (e->kind != Kind::Check) {
      call.fail(fmt::format("the menu item {} is not a check item", e->rid));
      return;
    }
    e->checked = checked;
    call.ok(nullptr);
  };
  table[command_name("menu", "set_icon")] = [](FacilityCall& call) {
    TAVELO_TRY(e, entry_argument(call));
    if (e->kind != Kind::Icon) {
      call.fail(fmt::format("the menu item {} is not an icon item", e->rid));
      return;
    }
    // Leaving out "icon" removes the image, and the item is then built as a plain labelled item.
    if (!call.arguments().value("icon")) {
      e->icon = nullptr;
      call.ok(nullptr);
      return;
    }
    TAVELO_TRY(image, image_argument(call, "icon"));
    e->icon = image;
    call.ok(nullptr);
  };
}

}  // namespace tavelo::shell

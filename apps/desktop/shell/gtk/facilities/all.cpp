/*
 * Builds the full command table by letting each facility add its commands in turn, and separately
 * lists every command name in sorted order.
 */
#include <algorithm>

#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

FacilityTable all_facilities() {
  FacilityTable table;
  add_app_facility(table);
  add_event_facility(table);
  add_image_facility(table);
  add_menu_facility(table);
  add_path_facility(table);
  add_resources_facility(table);
  add_tray_facility(table);
  add_webview_facility(table);
  add_window_facility(table);
  add_opener_facility(table);
  add_deep_link_facility(table);
  add_global_shortcut_facility(table);
  return table;
}

std::vector<std::string> facility_commands() {
  std::vector<std::string> names;
  // A fresh table is built only to read its keys; unordered_map order is unspecified, so the sort
  // gives a stable list.
  for (const auto& [name, handler] : all_facilities()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavelo::shell

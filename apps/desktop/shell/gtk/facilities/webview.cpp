// The web views: one per window here, named like its window.
#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

namespace {

// Answers the page's web-view queries by treating each window as its only view, so the view label
// is the window label. target_view resolves an optional `label`, defaulting to the calling window,
// through the app's window lookup before the page's position or size is read. Inspector toggling
// always fails.
Result<std::shared_ptr<GtkAppWindow>> target_view(FacilityCall& call) {
  auto label = call.arguments().optional_string("label");
  if (!label) return std::unexpected(label.error());
  std::string name = label->value_or(call.window->label());
  auto w = call.app.find(name);
  if (!w) return std::unexpected(fmt::format("there is no web view {}", name));
  return w;
}

}  // namespace

void add_webview_facility(FacilityTable& table) {
  table[command_name("webview", "list_webviews")] = [](FacilityCall& call) {
    Json list = Json::array();
    for (const auto& w : call.app.windows) {
      // Both labels are the window's own, and closed windows are left out.
      if (!w->closed()) list.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
    }
    call.ok(list);
  };
  table[command_name("webview", "webview_position")] = [](FacilityCall& call) {
    TAVELO_TRY(w, target_view(call));
    TAVELO_TRY(position, w->page_position());
    call.ok(position_json(position));
  };
  table[command_name("webview", "webview_size")] = [](FacilityCall& call) {
    TAVELO_TRY(w, target_view(call));
    TAVELO_TRY(size, w->page_size());
    call.ok(size_json(size));
  };
  table[command_name("webview", "toggle_inspector")] = [](FacilityCall& call) {
    call.fail("the web inspector is turned off in this program");
  };
}

}  // namespace tavelo::shell

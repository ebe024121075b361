// The links of the program's own scheme that it was started with.
#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

void add_deep_link_facility(FacilityTable& table) {
  table[command_name("deep-link", "get_current")] = [](FacilityCall& call) {
    if (!call.app.deep_links_enabled) {
      call.fail("deep links are not available");
      return;
    }
    if (call.app.start_links.empty()) {
      call.ok(nullptr);
    } else {
      call.ok(Json(call.app.start_links));
    }
  };
}

}  // namespace tavelo::shell

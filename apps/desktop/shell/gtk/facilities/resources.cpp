// Closing what a facility made for the page (an image, a menu, a tray icon).
#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

void add_resources_facility(FacilityTable& table) {
  table[command_name("resources", "close")] = [](FacilityCall& call) {
    TAVELO_TRY(rid, call.arguments().integer("rid"));
    if (rid < 0 || rid > UINT32_MAX || !call.app.resources.close(static_cast<std::uint32_t>(rid))) {
      call.fail(fmt::format("there is no resource {}", rid));
      return;
    }
    call.ok(nullptr);
  };
}

}  // namespace tavelo::shell

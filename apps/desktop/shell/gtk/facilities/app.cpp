// The application's identity, and its events (of which this desktop has none).
#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

void add_app_facility(FacilityTable& table) {
  table[command_name("app", "name")] = [](FacilityCall& call) { call.ok(call.app.context.package.name); };
  table[command_name("app", "version")] = [](FacilityCall& call) {
    call.ok(call.app.context.package.version.to_string());
  };
  table[command_name("app", "identifier")] = [](FacilityCall& call) {
    call.ok(call.app.context.config.identifier);
  };
  // The program runs from its build or from `make install`, never from a package bundle.
  table[command_name("app", "bundle_type")] = [](FacilityCall& call) { call.ok(nullptr); };
  table[command_name("app", "shell_version")] = [](FacilityCall& call) { call.ok(shell_version()); };
  auto no_events = [](FacilityCall& call) {
    auto event = call.arguments().string("event");
    if (!event) {
      call.fail(event.error());
      return;
    }
    call.fail(fmt::format("the application event {} does not exist on this desktop", *event));
  };
  table[command_name("app", "register_listener")] = no_events;
  table[command_name("app", "remove_listener")] = no_events;
}

}  // namespace tavelo::shell

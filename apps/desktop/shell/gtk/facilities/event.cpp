// Events: the page listens and stops listening, and may send events itself.
#include "shell/event.hpp"
#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

namespace {

Result<std::string> event_name(const Args& args) {
  auto name = args.string("event");
  if (!name) return name;
  if (!is_valid_event_name(*name)) return std::unexpected(invalid_event_name(*name));
  return name;
}

// The page's own event, its payload written again from the value the call carried.
Result<Event> page_event(const FacilityCall& call, const std::string& name) {
  auto it = call.args.find("payload");
  return make_event(name, it == call.args.end() ? Json(nullptr) : *it);
}

}  // namespace

void add_event_facility(FacilityTable& table) {
  table[command_name("event", "listen")] = [](FacilityCall& call) {
    auto args = call.arguments();
    TAVELO_TRY(event, event_name(args));
    TAVELO_TRY(handler, args.integer("handler"));
    std::uint32_t id = call.app.next_listener_id++;
    call.app.page_listeners.push_back(
        PageListener{call.window, call.window->page_generation(), event, id, handler});
    call.ok(id);
  };
  table[command_name("event", "unlisten")] = [](FacilityCall& call) {
    auto args = call.arguments();
    TAVELO_TRY(event, event_name(args));
    TAVELO_TRY(id, args.integer("eventId"));
    // Removing a listener that is already gone is not an error: the page may stop twice.
    std::erase_if(call.app.page_listeners, [&](const PageListener& l) {
      return l.id == id && l.event == event && l.window.lock() == call.window;
    });
    call.ok(nullptr);
  };
  table[command_name("event", "emit")] = [](FacilityCall& call) {
    TAVELO_TRY(name, event_name(call.arguments()));
    TAVELO_TRY(event, page_event(call, name));
    call.app.deliver_event(event, std::nullopt);
    call.ok(nullptr);
  };
  table[command_name("event", "emit_to")] = [](FacilityCall& call) {
    auto args = call.arguments();
    TAVELO_TRY(name, event_name(args));
    // The target: a window label, as text or as an object with a `label`.
    std::optional<std::string> label;
    if (auto it = call.args.find("target"); it != call.args.end()) {
      if (it->is_string()) {
        label = it->get<std::string>();
      } else if (it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
        label = (*it)["label"].get<std::string>();
      } else if (!it->is_null()) {
        call.fail(args.invalid("target", *it, "a window label"));
        return;
      }
    }
    if (!label) {
      call.fail(args.missing("target"));
      return;
    }
    if (!call.app.find(*label)) {
      call.fail(fmt::format("there is no window {} to send the event {} to", *label, name));
      return;
    }
    TAVELO_TRY(event, page_event(call, name));
    call.app.deliver_event(event, label);
    call.ok(nullptr);
  };
}

}  // namespace tavelo::shell

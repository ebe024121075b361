#pragma once
// Making the events that the native side sends to the page: the name checked, the payload written
// by the JSON writer directly after the message's head, in the compact form with UTF-8 kept as is
// and bytes that are not UTF-8 written as U+FFFD.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "shell/host.hpp"

namespace tavelo::shell {

inline std::string invalid_event_name(std::string_view name) {
  return fmt::format("invalid event name {:?}: only letters, digits and -, /, : and _ may be used",
                     name);
}

class EventWriter {
 public:
  // Any nlohmann value: ordered_json keeps the members in declared order, json in key order.
  template <typename J>
  static Result<Event> write(std::string_view name, const J& payload) {
    auto event = head(name);
    if (!event) return event;
    nlohmann::detail::serializer<J> serializer(
        nlohmann::detail::output_adapter<char>(event->message_), ' ', J::error_handler_t::replace);
    serializer.dump(payload, false, false, 0);
    event->message_ += '}';
    return event;
  }

  // A text payload whose waiting pieces may be joined into one event (Event::joins).
  static Result<Event> joinable_text(std::string_view name, std::string_view text) {
    auto event = write(name, nlohmann::json(text));
    if (event) event->joinable_ = true;
    return event;
  }

  // A payload that arrives as JSON text from outside the native writer: checked, then kept as is.
  static Result<Event> from_text(std::string_view name, std::string_view payload_json) {
    if (!nlohmann::json::accept(payload_json)) {
      return std::unexpected(fmt::format("the payload of the event {} is not JSON", name));
    }
    auto event = head(name);
    if (!event) return event;
    event->message_.append(payload_json);
    event->message_ += '}';
    return event;
  }

 private:
  static Result<Event> head(std::string_view name) {
    if (!is_valid_event_name(name)) return std::unexpected(invalid_event_name(name));
    Event event;
    event.name_ = std::string(name);
    // The name needs no escaping: it holds none of the characters that JSON escapes.
    event.message_.reserve(name.size() + 64);
    event.message_ += "{\"event\":\"";
    event.message_ += name;
    event.message_ += "\",\"payload\":";
    event.payload_at_ = event.message_.size();
    return event;
  }
};

inline Result<Event> make_event(std::string_view name, const nlohmann::ordered_json& payload) {
  return EventWriter::write(name, payload);
}

inline Result<Event> make_event(std::string_view name, const nlohmann::json& payload) {
  return EventWriter::write(name, payload);
}

}  // namespace tavelo::shell

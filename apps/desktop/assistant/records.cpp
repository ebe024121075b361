/*
 * Reads and writes the conversation turns that the page sends. An object is read through a private
 * input record whose `hasScreenshot` is optional, and an array is read by position. In both forms
 * a missing or null flag becomes false. Writing always gives an object with `role`, `content` and
 * `hasScreenshot`, in that order.
 */
#include "assistant/records.hpp"

namespace tavelo::app {
namespace {

// The object form as the page sends it: `hasScreenshot` may be left out.
struct HistoryMessageInput {
  std::string role;
  std::string content;
  // Optional so that an object without the key still decodes; the decoder turns it into false.
  std::optional<bool> has_screenshot;
};

}  // namespace
}  // namespace tavelo::app

namespace tavelo::json {

template <>
struct Record<app::HistoryMessageInput> {
  static constexpr std::string_view name = "HistoryMessage";
  static constexpr auto fields =
      std::make_tuple(field("role", &app::HistoryMessageInput::role),
                      field("content", &app::HistoryMessageInput::content),
                      field("hasScreenshot", &app::HistoryMessageInput::has_screenshot));
};

Result<app::HistoryMessage> Codec<app::HistoryMessage>::decode(const Value& v) {
  if (v.is_object()) {
    auto input = Codec<app::HistoryMessageInput>::decode(v);
    if (!input) return std::unexpected(std::move(input.error()));
    // Absent and null both become false, the same as the default of HistoryMessage.
    return app::HistoryMessage{std::move(input->role), std::move(input->content),
                               input->has_screenshot.value_or(false)};
  }
  if (v.is_array()) {
    const auto& items = v.array();
    app::HistoryMessage out;
    // Each element present is decoded before the length is checked, so a wrong type comes first:
    // [5] fails on the role's type, not its length, and only arrays whose first elements decode
    // reach the length check.
    if (!items.empty()) {
      auto role = Codec<std::string>::decode(items[0]);
      if (!role) return std::unexpected(std::move(role.error()));
      out.role = std::move(*role);
    }
    if (items.size() >= 2) {
      auto content = Codec<std::string>::decode(items[1]);
      if (!content) return std::unexpected(std::move(content.error()));
      out.content = std::move(*content);
    }
    if (items.size() >= 3) {
      // Null is "not given", as in the object form.
      auto flag = Codec<std::optional<bool>>::decode(items[2]);
      if (!flag) return std::unexpected(std::move(flag.error()));
      out.has_screenshot = flag->value_or(false);
    }
    // For example, ["user"] decodes the role and then fails here with length 1; a four-element
    // array fails here after its first three elements decode.
    if (items.size() < 2 || items.size() > 3) {
      return std::unexpected(
          invalid_length(items.size(), "struct HistoryMessage with 2 or 3 elements"));
    }
    return out;
  }
  // Neither an object nor an array, such as a string or a number.
  return std::unexpected(invalid_type(v, "struct HistoryMessage"));
}

nlohmann::ordered_json Codec<app::HistoryMessage>::encode(const app::HistoryMessage& message) {
  // An ordered object keeps insertion order, so the keys come out as role, content, hasScreenshot.
  auto out = nlohmann::ordered_json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  out["hasScreenshot"] = message.has_screenshot;
  return out;
}

}  // namespace tavelo::json

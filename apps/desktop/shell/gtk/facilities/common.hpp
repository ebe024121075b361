#pragma once
// Helpers shared by the facility commands.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "config/grant.hpp"
#include "shell/gtk/app_impl.hpp"

namespace tavelo::shell {

inline std::string command_name(std::string_view facility, std::string_view command) {
  return config::facility_command_name(facility, command);
}

// Unwraps an expected or answers its error and returns from the handler.
#define TAVELO_TRY(var, expr)                   \
  auto var##_result = (expr);                   \
  if (!var##_result) {                          \
    call.fail(std::move(var##_result).error()); \
    return;                                     \
  }                                             \
  auto var = std::move(*var##_result)

#define TAVELO_TRY_VOID(expr)                   \
  do {                                          \
    auto result_ = (expr);                      \
    if (!result_) {                             \
      call.fail(std::move(result_).error());    \
      return;                                   \
    }                                           \
  } while (false)

inline Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
inline Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }

// The window a command acts on: the one named by `label` when given, else the caller.
inline Result<std::shared_ptr<GtkAppWindow>> target_window(FacilityCall& call) {
  auto label = call.arguments().optional_string("label");
  if (!label) return std::unexpected(label.error());
  if (!*label || **label == call.window->label()) {
    if (call.window->closed()) return std::unexpected(fmt::format("the window {} is closed", call.window->label()));
    return call.window;
  }
  // Only windows that the grant also covers may be reached from another window's page.
  auto w = call.app.find(**label);
  if (!w || !call.app.context.grant.allows(**label, call.name)) {
    return std::unexpected(fmt::format("there is no window {}", **label));
  }
  return w;
}

}  // namespace tavelo::shell

#include "screen/commands.hpp"

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "diag/console.hpp"
#include "screen/screen.hpp"
#include "screen/screen_slot.hpp"

namespace tavelo::app {
namespace {

using runtime::Task;

Task<CommandResult> init_screen_capture(CommandContext& ctx) {
  auto& slot = ctx.shared<ScreenCaptureSlot>();
  auto capture = co_await slot.write();
  if (!capture->has_value()) {
    capture->emplace(audio::ScreenCaptureConfig{}, slot.platform());
    diag::out("[tavelo] Screen capture initialized");
  }
  co_return nullptr;
}

Task<CommandResult> start_periodic_capture(CommandContext& ctx) {
  auto capture = co_await ctx.shared<ScreenCaptureSlot>().read();
  if (!capture->has_value())
    co_return std::unexpected(std::string("Screen capture not initialized"));
  (*capture)->start_periodic();
  diag::out("[tavelo] Periodic screen capture started");
  co_return nullptr;
}

Task<CommandResult> stop_periodic_capture(CommandContext& ctx) {
  auto capture = co_await ctx.shared<ScreenCaptureSlot>().read();
  if (capture->has_value()) {
    (*capture)->stop_periodic();
    diag::out("[tavelo] Periodic screen capture stopped");
  }
  co_return nullptr;
}

Task<CommandResult> get_latest_screenshot(CommandContext& ctx) {
  auto capture = co_await ctx.shared<ScreenCaptureSlot>().read();
  if (!capture->has_value()) co_return nullptr;
  std::optional<audio::Screenshot> newest = co_await (*capture)->latest();
  capture.release();
  if (!newest) co_return nullptr;
  co_return json::to_json(audio::screenshot_info(*newest, std::chrono::steady_clock::now()));
}

}  // namespace

std::vector<CommandRow> screen_commands() {
  std::vector<CommandRow> rows;
  auto slot = [] { return uses<ScreenCaptureSlot>(); };
  rows.push_back(task_command("init_screen_capture", slot(), std::tuple{}, init_screen_capture));
  rows.push_back(
      task_command("start_periodic_capture", slot(), std::tuple{}, start_periodic_capture));
  rows.push_back(
      task_command("stop_periodic_capture", slot(), std::tuple{}, stop_periodic_capture));
  rows.push_back(
      task_command("get_latest_screenshot", slot(), std::tuple{}, get_latest_screenshot));
  return rows;
}

}  // namespace tavelo::app

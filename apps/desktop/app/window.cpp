/*
 * Two window commands that run as coroutine tasks. Each step that touches the window is sent to
 * the main thread through on_main and awaited there. Any failing step ends the command with that
 * step's error, and the steps after it are skipped. The toggle hides a visible window, or shows
 * and then focuses a hidden one. The move shifts the window by kMoveStep in one direction and
 * clamps it to stay kEdgeMargin inside its current monitor. Both answer null on success.
 */
#include "app/window.hpp"

#include "diag/console.hpp"

#include <algorithm>
#include <cstdint>

namespace tavelo::app {
namespace {

constexpr const char* kNoWindow = "the calling window is not available";

}  // namespace

runtime::Task<CommandResult> toggle_window_visibility(shell::Host& host,
                                                      std::shared_ptr<shell::Window> window) {
  if (!window) co_return std::unexpected(kNoWindow);
  shell::Window* w = window.get();  // kept alive by `window` for the whole command
  // An unreadable visibility counts as visible.
  bool visible = (co_await on_main(host, [w] { return w->is_visible(); })).value_or(true);
  if (visible) {
    auto hidden = co_await on_main(host, [w] { return w->hide(); });
    if (!hidden) co_return std::unexpected(hidden.error());
    diag::out("[tavelo] Window hidden");
    co_return nullptr;
  }
  auto shown = co_await on_main(host, [w] { return w->show(); });
  if (!shown) co_return std::unexpected(shown.error());
  auto focused = co_await on_main(host, [w] { return w->set_focus(); });
  if (!focused) co_return std::unexpected(focused.error());
  diag::out("[tavelo] Window shown");
  co_return nullptr;
}

runtime::Task<CommandResult> move_window_position(shell::Host& host,
                                                  std::shared_ptr<shell::Window> window,
                                                  std::string position) {
  if (!window) co_return std::unexpected(kNoWindow);
  shell::Window* w = window.get();  // kept alive by `window` for the whole command
  auto at = co_await on_main(host, [w] { return w->outer_position(); });
  if (!at) co_return std::unexpected(at.error());
  auto monitor = co_await on_main(host, [w] { return w->current_monitor(); });
  if (!monitor) co_return std::unexpected(monitor.error());
  // A monitor query that succeeds but finds no monitor is a failure of its own, separate from a
  // query error.
  if (!*monitor) co_return std::unexpected("No monitor found");
  auto size = co_await on_main(host, [w] { return w->outer_size(); });
  if (!size) co_return std::unexpected(size.error());

  // Signed 32-bit arithmetic throughout, as the window system's coordinates are.
  const std::int32_t mx = (*monitor)->position.x;
  const std::int32_t my = (*monitor)->position.y;
  const auto mw = static_cast<std::int32_t>((*monitor)->size.width);
  const auto mh = static_cast<std::int32_t>((*monitor)->size.height);
  const auto width = static_cast<std::int32_t>(size->width);
  const auto height = static_cast<std::int32_t>(size->height);
  shell::PhysicalPosition target = *at;
  if (position == "left") {
    // Example: at x=150 on a monitor starting at 0, 150-100=50 beats 0+20, so x becomes 50; from
    // x=90 the move is clamped to 20.
    target.x = std::max(at->x - kMoveStep, mx + kEdgeMargin);
  } else if (position == "right") {
    // The left edge may go no further than the monitor's right edge minus the window width and the
    // margin: 0+1920-800-20=1100.
    target.x = std::min(at->x + kMoveStep, mx + mw - width - kEdgeMargin);
  } else if (position == "up") {
    target.y = std::max(at->y - kMoveStep, my + kEdgeMargin);
  } else if (position == "down") {
    target.y = std::min(at->y + kMoveStep, my + mh - height - kEdgeMargin);
  } else {
    // Any other string, including another case such as "Left", is rejected before anything moves.
    co_return std::unexpected(fmt::format("Unknown position: {}", position));
  }

  auto moved = co_await on_main(host, [w, target] { return w->set_position(target); });
  if (!moved) co_return std::unexpected(moved.error());
  diag::outf("[tavelo] Window moved {} by {}px", position, kMoveStep);
  co_return nullptr;
}

}  // namespace tavelo::app

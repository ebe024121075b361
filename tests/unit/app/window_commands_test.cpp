// The two window commands against a recording window: the move arithmetic and clamping, the
// visibility toggle, their failures and lines, and that every window call runs on the main thread.
#include "support/capture.hpp"
#include "support/command_harness.hpp"

#include <gtest/gtest.h>

namespace tavelo::app {
namespace {

using testing::FakeWindow;

// `window` is the harness's main-window double. Tests set its position, size, monitor and
// failures, and read back its operation record.
class WindowCommands : public ::testing::Test, public testing::CommandHarness {
 protected:
  WindowCommands() { start(); }

  // Builds {"position":"<direction>"} by plain concatenation, so directions are passed verbatim,
  // including odd case and spaces.
  shell::Answer move(const std::string& position) {
    return call("move_window_position", R"({"position":")" + position + R"("})");
  }

  std::shared_ptr<FakeWindow> window = main_window;
};

// One move: the monitor's position and size, the start point, the direction and the expected end
// point.
struct MoveCase {
  const char* name;
  shell::Monitor monitor;
  shell::PhysicalPosition from;
  const char* direction;
  shell::PhysicalPosition to;
};

class MoveWindow : public WindowCommands, public ::testing::WithParamInterface<MoveCase> {};

// Each step is 100 px, then clamped to 20 px inside the monitor for the 900x520 window. For
// example, moving right from 1010 gives 1110; the limit is 1920-900-20=1000, so it ends at 1000.
// Moving down from 500 gives 600; the limit is 1080-520-20=540.
TEST_P(MoveWindow, StepsAndClampsToTheMonitor) {
  const auto& c = GetParam();
  window->monitor = c.monitor;
  window->position = c.from;
  window->size = {900, 520};
  testing::ConsoleCapture console;
  ASSERT_EQ(move(c.direction), "null");
  EXPECT_EQ(window->position, c.to);
  EXPECT_EQ(console.out(),
            std::vector<std::string>{std::string("[tavelo] Window moved ") + c.direction +
                                     " by 100px"});
  // Every window call, reads included, ran on the main thread.
  EXPECT_EQ(window->calls_off_main(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    WindowCommands, MoveWindow,
    ::testing::Values(
        MoveCase{"LeftFreely", {{0, 0}, {1920, 1080}}, {500, 300}, "left", {400, 300}},
        MoveCase{"LeftStopsTwentyFromTheEdge", {{0, 0}, {1920, 1080}}, {50, 300}, "left", {20, 300}},
        MoveCase{"RightFreely", {{0, 0}, {1920, 1080}}, {500, 300}, "right", {600, 300}},
        // Already closer than 20 px to the right edge: the clamp moves it back inside.
        MoveCase{"RightPullsBackInside", {{0, 0}, {1920, 1080}}, {1010, 300}, "right", {1000, 300}},
        MoveCase{"UpStopsTwentyFromTheTop", {{0, 0}, {1920, 1080}}, {500, 70}, "up", {500, 20}},
        MoveCase{"DownStopsTwentyFromTheBottom", {{0, 0}, {1920, 1080}}, {500, 500}, "down", {500, 540}},
        // A monitor left of the primary one: the bounds follow its own position.
        MoveCase{"NegativeMonitorLeft", {{-1920, 0}, {1920, 1080}}, {-1850, 300}, "left", {-1900, 300}},
        MoveCase{"NegativeMonitorRight", {{-1920, 0}, {1920, 1080}}, {-1000, 300}, "right", {-920, 300}},
        MoveCase{"MonitorBelow", {{0, 1080}, {1920, 1080}}, {500, 1110}, "up", {500, 1100}}),
    [](const auto& info) { return std::string(info.param.name); });

// Directions are matched exactly, with no case folding or trimming. Each attempt still reads the
// size first (four attempts, four outer_size calls), but set_position is never called.
TEST_F(WindowCommands, UnknownDirectionIsRefusedAfterTheReadsAndNothingMoves) {
  for (const char* direction : {"Left", "RIGHT", "", "up "}) {
    window->position = {300, 300};
    auto answer = move(direction);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), std::string("Unknown position: ") + direction);
    EXPECT_EQ(window->position, (shell::PhysicalPosition{300, 300}));
  }
  auto ops = window->operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "set_position"), 0);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "outer_size"), 4);
}

// A missing monitor gives "No monitor found", and a failing outer_position or set_position returns
// that call's own message unchanged.
TEST_F(WindowCommands, MoveFailures) {
  window->monitor = std::nullopt;
  EXPECT_EQ(move("left"), std::unexpected(std::string("No monitor found")));

  window->monitor = shell::Monitor{{0, 0}, {1920, 1080}};
  window->failures["outer_position"] = "position unavailable";
  EXPECT_EQ(move("left"), std::unexpected(std::string("position unavailable")));
  window->failures.clear();
  window->failures["set_position"] = "cannot move";
  EXPECT_EQ(move("left"), std::unexpected(std::string("cannot move")));
}

// Each toggle reads visibility first: a visible window is hidden without focus, and a hidden one
// is shown and then focused.
TEST_F(WindowCommands, ToggleHidesThenShowsAndFocuses) {
  testing::ConsoleCapture console;
  ASSERT_EQ(call("toggle_window_visibility"), "null");
  EXPECT_FALSE(window->visible);
  ASSERT_EQ(call("toggle_window_visibility"), "null");
  EXPECT_TRUE(window->visible);
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(console.out(),
            (std::vector<std::string>{"[tavelo] Window hidden", "[tavelo] Window shown"}));
  EXPECT_EQ(window->operations(), (std::vector<std::string>{"is_visible", "hide", "is_visible",
                                                            "show", "set_focus"}));
  EXPECT_EQ(window->calls_off_main(), 0);
}

TEST_F(WindowCommands, ToggleFailures) {
  // An unreadable visibility counts as visible.
  window->failures["is_visible"] = "unknown";
  ASSERT_EQ(call("toggle_window_visibility"), "null");
  // The failed read counts as visible, so the toggle hides the window.
  EXPECT_FALSE(window->visible);

  // The window is hidden at this point, so the toggle tries to show it, and the show fails.
  window->failures = {{"show", "cannot show"}};
  EXPECT_EQ(call("toggle_window_visibility"), std::unexpected(std::string("cannot show")));
  auto ops = window->operations();
  EXPECT_EQ(ops.back(), "show") << "focus must not be tried after a failed show";

  window->failures = {{"set_focus", "cannot focus"}};
  EXPECT_EQ(call("toggle_window_visibility"), std::unexpected(std::string("cannot focus")));
  // The show succeeded before the focus failed, so the window stays visible even though the
  // command reports an error.
  EXPECT_TRUE(window->visible);
}

}  // namespace
}  // namespace tavelo::app

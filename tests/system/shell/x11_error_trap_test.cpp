// The process's one Xlib error trap on the test session's X server: each watched connection
// keeps its own errors, the trap stays in place while the global shortcuts come and go, and a
// late unwatch of a closed connection leaves a newer watch at the same address alone.

// GoogleTest first: Xlib's macros (None, Bool) would otherwise rename its identifiers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "shell/linux/global_shortcuts.hpp"
#include "shell/linux/x11_error_trap.hpp"

namespace tavelo::x11 {
namespace {

// A request that the server refuses with BadWindow.
void provoke_bad_window(Display* display) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, static_cast<::Window>(0x1), &attributes);
}

XErrorHandler current_handler() {
  XErrorHandler handler = XSetErrorHandler(nullptr);
  XSetErrorHandler(handler);
  return handler;
}

class X11ErrorTrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server (run under with-test-session)";
    a_ = XOpenDisplay(nullptr);
    b_ = XOpenDisplay(nullptr);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    ticket_a_ = ErrorTrap::watch(a_);
    ticket_b_ = ErrorTrap::watch(b_);
  }
  void TearDown() override {
    for (auto [d, t] : {std::pair{a_, ticket_a_}, std::pair{b_, ticket_b_}}) {
      if (d == nullptr) continue;
      XCloseDisplay(d);
      ErrorTrap::unwatch(d, t);
    }
  }
  Display* a_ = nullptr;
  Display* b_ = nullptr;
  std::uint64_t ticket_a_ = 0;
  std::uint64_t ticket_b_ = 0;
};

TEST_F(X11ErrorTrapTest, EachConnectionKeepsItsOwnFirstErrorUntilItIsTaken) {
  provoke_bad_window(a_);
  XSync(b_, False);
  EXPECT_EQ(ErrorTrap::sync(b_), Success);
  EXPECT_EQ(ErrorTrap::sync(a_), BadWindow);
  EXPECT_EQ(ErrorTrap::take(a_), Success) << "an error is taken once";
  // The first of several is kept.
  provoke_bad_window(a_);
  XFreePixmap(a_, static_cast<Pixmap>(0x1));  // BadPixmap, after it
  EXPECT_EQ(ErrorTrap::sync(a_), BadWindow);
}

TEST_F(X11ErrorTrapTest, TheTrapStaysInPlaceWhileTheShortcutsComeAndGo) {
  const XErrorHandler installed = current_handler();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto shortcuts = shell::GlobalShortcuts::open();
    ASSERT_TRUE(shortcuts.has_value()) << shortcuts.error();
    ASSERT_TRUE((*shortcuts)->register_shortcut("KeyJ", [](shell::KeyState) {}).has_value());
    EXPECT_EQ(current_handler(), installed);
    ASSERT_TRUE((*shortcuts)->unregister_shortcut("KeyJ").has_value());
    shortcuts->reset();
    EXPECT_EQ(current_handler(), installed);
    // The screen's kind of connection still gets its errors as values, and the process lives.
    provoke_bad_window(a_);
    EXPECT_EQ(ErrorTrap::sync(a_), BadWindow);
  }
}

TEST_F(X11ErrorTrapTest, ALateUnwatchLeavesANewerWatchAtTheSameAddress) {
  // Xlib may hand a new connection the address of one just closed on another thread; the
  // closing thread's unwatch must not take the new one's watch away.
  static char slot;
  Display* address = reinterpret_cast<Display*>(&slot);
  const std::uint64_t closing = ErrorTrap::watch(address);
  const std::uint64_t opened = ErrorTrap::watch(address);
  ErrorTrap::unwatch(address, closing);
  XErrorEvent event{};
  event.type = 0;
  event.display = address;
  event.error_code = BadAccess;
  EXPECT_EQ(current_handler()(address, &event), 0);
  EXPECT_EQ(ErrorTrap::take(address), BadAccess);
  ErrorTrap::unwatch(address, opened);
  EXPECT_EQ(ErrorTrap::take(address), Success);
}

}  // namespace
}  // namespace tavelo::x11

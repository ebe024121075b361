// The setup step against a recording shell: what happens to the main window, which shortcuts are
// registered, and what is printed, in order.

#include "app/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/asking_user.hpp"
#include "diag/console.hpp"

namespace tavelo::app {
namespace {

using shell::KeyState;
using shell::Result;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Everything the step does, in one ordered log: window operations, registrations, listeners and
// console lines ("out: ..." / "err: ...").
using Log = std::vector<std::string>;

// Logs the operation name before checking for a failure, so a failed call still appears in the log
// at the point it was attempted; with no failure set it returns an empty success.
Result<void> outcome(Log& log, const std::string& what, const std::optional<std::string>& failure) {
  log.push_back(what);
  if (failure) return std::unexpected(*failure);
  return {};
}

// Main-window double that writes into the same log as the shell, so its calls interleave with
// registrations and console lines in the order setup makes them. Failures are injected per
// operation through the optional fields below.
class SetupWindow : public shell::AppWindow {
 public:
  explicit SetupWindow(Log& log) : log_(log) {}
  std::string label() const override { return "main"; }
  Result<bool> is_visible() override { return true; }
  // Show, hide and focus never fail here; only the background, page background, native window and
  // overlay calls can be made to fail.
  Result<void> show() override { return outcome(log_, "show", {}); }
  Result<void> hide() override { return outcome(log_, "hide", {}); }
  Result<void> set_focus() override { return outcome(log_, "focus", {}); }
  Result<shell::PhysicalPosition> outer_position() override { return shell::PhysicalPosition{}; }
  Result<shell::PhysicalSize> outer_size() override { return shell::PhysicalSize{}; }
  Result<std::optional<shell::Monitor>> current_monitor() override { return std::nullopt; }
  Result<void> set_position(shell::PhysicalPosition) override { return {}; }

  // The colour is logged as its four components, so the all-zero colour that setup applies appears
  // as "window background 0,0,0,0".
  Result<void> set_background_color(shell::Rgba c) override {
    return outcome(log_,
                   fmt::format("window background {},{},{},{}", c.red, c.green, c.blue, c.alpha),
                   background_failure);
  }
  Result<void> set_page_background_color(shell::Rgba c) override {
    return outcome(log_,
                   fmt::format("page background {},{},{},{}", c.red, c.green, c.blue, c.alpha),
                   page_background_failure);
  }
  // Logged before the failure check, so a refused native lookup still leaves "native window" in
  // the log, as the overlay failure cases expect. The tests check only the log, not the returned
  // handle.
  Result<unsigned long> native_x11_window() override {
    log_.push_back("native window");
    if (native_failure) return std::unexpected(*native_failure);
    return 0x2a00001ul;
  }
  Result<void> make_overlay() override { return outcome(log_, "overlay", overlay_failure); }
  // Reads the `above` flag directly and logs nothing; only set_always_on_top is logged. The asking
  // test can therefore check both the flag and the exact "not above"/"above" sequence.
  Result<bool> is_always_on_top() override { return above; }
  Result<void> set_always_on_top(bool a) override {
    above = a;
    return outcome(log_, a ? "above" : "not above", {});
  }
  // Starts true, so a new window counts as already above the others.
  bool above = true;

  std::optional<std::string> background_failure, page_background_failure, native_failure,
      overlay_failure;

 private:
  Log& log_;
};

// Shell double that returns the main window only for the label "main" and only while `main` is
// set, and records listeners and shortcut registrations in the shared log.
class SetupShell : public shell::SetupHost {
 public:
  // Running posted work inline keeps every effect in the log in call order, with no separate run
  // step.
  void post_to_main(std::function<void()> work) override { work(); }
  Result<void> emit(shell::Event event) override {
    log.push_back(fmt::format("emit {} {}", event.name(), event.payload()));
    return {};
  }
  std::shared_ptr<shell::Window> find_window(std::string_view label) override {
    return find_app_window(label);
  }
  std::shared_ptr<shell::AppWindow> find_app_window(std::string_view label) override {
    return label == "main" ? main : nullptr;
  }
  void listen(std::string event, std::function<void(const std::string&)> handler) override {
    log.push_back("listen " + event);
    listeners[event] = std::move(handler);
  }
  // The registration is logged even when it fails, but a failing one stores no handler, so after a
  // blanket failure `handlers` stays empty.
  Result<void> register_shortcut(std::string_view code,
                                 std::function<void(KeyState)> handler) override {
    log.push_back("register " + std::string(code));
    if (shortcut_failure) return std::unexpected(*shortcut_failure);
    handlers[std::string(code)] = std::move(handler);
    return {};
  }

  Log log;
  std::shared_ptr<SetupWindow> main;
  std::optional<std::string> shortcut_failure;
  std::map<std::string, std::function<void(KeyState)>> handlers;
  std::map<std::string, std::function<void(const std::string&)>> listeners;
};

// The tail of every setup log, with or without a main window: each of the nine shortcuts is
// registered and then announced, and the deep-link listener is added last.
const Log kShortcutSteps = {
    "register Enter",
    "out: [tavelo] Registered: Ctrl/Cmd+Enter (Screen Assist)",
    "register KeyB",
    "out: [tavelo] Registered: Ctrl/Cmd+B (Toggle Visibility)",
    "register KeyR",
    "out: [tavelo] Registered: Ctrl/Cmd+R (Clear Session)",
    "register ArrowLeft",
    "out: [tavelo] Registered: Ctrl/Cmd+Left (Move Left)",
    "register ArrowRight",
    "out: [tavelo] Registered: Ctrl/Cmd+Right (Move Right)",
    "register ArrowUp",
    "out: [tavelo] Registered: Ctrl/Cmd+Up (Move Up)",
    "register ArrowDown",
    "out: [tavelo] Registered: Ctrl/Cmd+Down (Move Down)",
    "register KeyS",
    "out: [tavelo] Registered: Ctrl/Cmd+S (Suggest Response)",
    "register KeyT",
    "out: [tavelo] Registered: Ctrl/Cmd+T (Toggle Transcript)",
    "listen deep-link://new-url",
};

const char* kOverlayLine =
    "out: [tavelo] Invisible overlay configured for macOS (hidden from Dock, screen capture, "
    "Mission Control)";

// Takes the first list by value, so the caller's list is never changed; used to join expected
// prefixes onto kShortcutSteps.
Log concat(Log a, const Log& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Routes console output into the same log as the window and shell operations, prefixed by
    // stream, so printed lines can be checked in order with them. The previous sink is kept and
    // put back in TearDown.
    previous_ = diag::set_console_sink([this](diag::Stream s, std::string_view line) {
      shell.log.push_back((s == diag::Stream::Out ? "out: " : "err: ") + std::string(line));
    });
  }
  void TearDown() override { diag::set_console_sink(std::move(previous_)); }

  // Creates a new window that shares the shell's log and installs it as main; calling it again
  // replaces the earlier window, which the looped cases rely on.
  std::shared_ptr<SetupWindow> with_main_window() {
    shell.main = std::make_shared<SetupWindow>(shell.log);
    return shell.main;
  }

  SetupShell shell;

 private:
  diag::ConsoleSink previous_;
};

// The two background colours come first, then the native-window lookup, then the overlay with its
// line, and only then the shortcuts and the listener.
TEST_F(SetupTest, TheMainWindowBecomesTheTransparentOverlayBeforeTheShortcutsAndTheLinks) {
  with_main_window();
  setup_app(shell);
  EXPECT_THAT(shell.log,
              ElementsAreArray(concat({"window background 0,0,0,0", "page background 0,0,0,0",
                                       "native window", "overlay", kOverlayLine},
                                      kShortcutSteps)));
}

// With no main window the window steps are skipped without any error line, and the shortcut steps
// follow unchanged.
TEST_F(SetupTest, WithoutAMainWindowTheShortcutsAndTheLinkListenerAreStillSetUp) {
  setup_app(shell);
  EXPECT_THAT(shell.log, ElementsAreArray(kShortcutSteps));
  // A press still prints its line, and sends nothing without the window.
  shell.handlers.at("KeyR")(KeyState::Pressed);
  EXPECT_EQ(shell.log.back(), "out: [tavelo] Clear session hotkey triggered");
}

// A failing window background skips the page-background call entirely, while a failing page
// background affects only itself. Neither prints a line, and in both cases the native-window and
// overlay steps follow.
TEST_F(SetupTest, ThePageBackgroundIsSetOnlyOnceTheWindowBackgroundWasAndFailuresAreSilent) {
  struct Case {
    std::optional<std::string> window_failure, page_failure;
    Log expected_start;
  };
  const Case cases[] = {
      {"no visual", std::nullopt, {"window background 0,0,0,0", "native window"}},
      {std::nullopt,
       "no page",
       {"window background 0,0,0,0", "page background 0,0,0,0", "native window"}},
  };
  for (const auto& c : cases) {
    // The shell and its log persist across iterations, so each case clears the log and installs a
    // new window before running setup again.
    shell.log.clear();
    auto window = with_main_window();
    window->background_failure = c.window_failure;
    window->page_background_failure = c.page_failure;
    setup_app(shell);
    EXPECT_THAT(shell.log,
                ElementsAreArray(
                    concat(concat(c.expected_start, {"overlay", kOverlayLine}), kShortcutSteps)));
  }
}

// When the native lookup fails, make_overlay is not attempted; when the overlay fails, both calls
// are logged. Either failure prints one error line and replaces the overlay success line, and the
// shortcut steps still follow.
TEST_F(SetupTest, AnOverlayThatFailsIsReportedAndSetupGoesOn) {
  struct Case {
    std::optional<std::string> native_failure, overlay_failure;
    Log expected_start;
  };
  const Case cases[] = {
      {"the window is not an X11 window (run with GDK_BACKEND=x11)",
       std::nullopt,
       {"native window",
        "err: Failed to setup invisible overlay: Window error: the window is not an X11 window "
        "(run with GDK_BACKEND=x11)"}},
      {std::nullopt,
       "the window has no native window",
       {"native window", "overlay",
        "err: Failed to setup invisible overlay: Window error: the window has no native window"}},
  };
  for (const auto& c : cases) {
    shell.log.clear();
    auto window = with_main_window();
    window->native_failure = c.native_failure;
    window->overlay_failure = c.overlay_failure;
    setup_app(shell);
    EXPECT_THAT(
        shell.log,
        ElementsAreArray(concat(
            concat({"window background 0,0,0,0", "page background 0,0,0,0"}, c.expected_start),
            kShortcutSteps)));
  }
}

// All nine registrations fail with the same shell reason. Each one gets its own error line, naming
// the shortcut as Ctrl+... in registration order.
TEST_F(SetupTest, AShortcutFacilityThatCannotStartGivesItsOwnReasonForEachShortcut) {
  shell.shortcut_failure = "cannot open the X display \":99\"";
  setup_app(shell);
  Log errors;
  for (const auto& line : shell.log)
    if (line.starts_with("err: ")) errors.push_back(line);
  EXPECT_THAT(errors,
              ElementsAre("err: Failed to register Ctrl+Enter: cannot open the X display \":99\"",
                          "err: Failed to register Ctrl+B: cannot open the X display \":99\"",
                          "err: Failed to register Ctrl+R: cannot open the X display \":99\"",
                          "err: Failed to register Ctrl+Left: cannot open the X display \":99\"",
                          "err: Failed to register Ctrl+Right: cannot open the X display \":99\"",
                          "err: Failed to register Ctrl+Up: cannot open the X display \":99\"",
                          "err: Failed to register Ctrl+Down: cannot open the X display \":99\"",
                          "err: Failed to register Ctrl+S: cannot open the X display \":99\"",
                          "err: Failed to register Ctrl+T: cannot open the X display \":99\""));
  // Failed registrations do not stop setup: the listener is still added last, and no handler is
  // kept.
  EXPECT_EQ(shell.log.back(), "listen deep-link://new-url");
  EXPECT_THAT(shell.handlers, IsEmpty());
}

// The screen-sharing dialog's wait: the main window steps out of the layer above the others for
// as long as any wait lasts, and back when the last ends; one that was not above stays as it was.
TEST_F(SetupTest, TheWindowLeavesTheLayerAboveOthersWhileTheDesktopAsksTheUser) {
  // Waits nest. The window is lowered when the first wait starts and raised again only when the
  // last one ends.
  auto window = with_main_window();
  AboveUnlessAsking above;
  above.asking(true);  // before the shell exists: nothing to lower
  above.asking(false);
  EXPECT_THAT(shell.log, IsEmpty());

  // From here the tracker reaches the main window through the shell.
  above.attach(&shell);
  above.asking(true);
  EXPECT_FALSE(window->above);
  above.asking(true);  // a second wait beside the first
  above.asking(false);
  EXPECT_FALSE(window->above);
  above.asking(false);
  EXPECT_TRUE(window->above);
  above.asking(false);  // an end without a wait changes nothing
  EXPECT_THAT(shell.log, ElementsAre("not above", "above"));

  shell.log.clear();
  // For a window that was not above, a full wait makes no set_always_on_top call at all, neither
  // lowering nor raising, and the flag stays false.
  window->above = false;
  above.asking(true);
  above.asking(false);
  EXPECT_THAT(shell.log, IsEmpty());
  EXPECT_FALSE(window->above);

  shell.main = nullptr;  // no main window: nothing to do, nothing fails
  above.asking(true);
  above.asking(false);
  EXPECT_THAT(shell.log, IsEmpty());
}

}  // namespace
}  // namespace tavelo::app

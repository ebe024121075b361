// Global shortcuts on a real X server, pressed through XTEST with xdotool. The suite runs its own
// Xvfb: other system tests may run the whole program on the shared display and hold the same
// combinations.

// GoogleTest before Xlib: Xlib's macros (None, Bool) break GoogleTest's own names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
// clang-format on
#include <sys/prctl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "shell/linux/global_shortcuts.hpp"

namespace tavelo::shell {
namespace {

using testing::pump_until;

class PrivateXServer {
 public:
  // Xvfb is asked to pick a free display itself and write its number to the pipe (-displayfd); the
  // parent reads up to the newline, so "99\n" becomes ":99". If pipe, fork or exec fails, the read
  // ends at EOF and display_ stays empty, which SetUp reports as "Xvfb did not start".
  PrivateXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
      // The child only writes, so it drops the read end; the write end's number is passed to Xvfb
      // as text.
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      // Server output goes to /dev/null so it does not mix with the test's output.
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // -noreset keeps the server's state when the last client disconnects between tests, and
      // -nolisten tcp leaves only the local socket.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-noreset", "-nolisten",
             "tcp", nullptr);
      _exit(127);
    }
    // The parent closes its copy of the write end, so the read below sees EOF if the child exits
    // without writing.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  // Waiting after SIGTERM reaps the child, so no zombie is left behind.
  ~PrivateXServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Lets unique_ptr close the X connection.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so each test must undo what it changes on it: locks in
  // SetUp/TearDown, foreign grabs in the tests themselves.
  static void SetUpTestSuite() { server_ = new PrivateXServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The locks are cleared on the test's own connection before GlobalShortcuts opens its own, so
  // each test starts with Caps and Num Lock off.
  void SetUp() override {
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    control_.reset(XOpenDisplay(server_->display().c_str()));
    ASSERT_NE(control_, nullptr);
    set_locks(false, false);
    auto opened = GlobalShortcuts::open(server_->display().c_str());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    shortcuts_ = std::move(*opened);
  }

  // The shortcuts go first, taking their connection with them; control_ is null when SetUp stopped
  // before opening it.
  void TearDown() override {
    shortcuts_.reset();
    if (control_) set_locks(false, false);
  }

  // Num Lock's modifier bit depends on the keymap, so it is asked from the server rather than
  // written as a constant.
  unsigned numlock_mask() { return XkbKeysymToModifiers(control_.get(), XK_Num_Lock); }

  // Sets both locks at once and reads them back. For caps=true, num=false: affect is Lock|num_mask
  // and values is Lock, so Caps is set and Num cleared. XSync makes the change land before
  // XkbGetState reads it.
  void set_locks(bool caps, bool num) {
    unsigned num_mask = numlock_mask();
    unsigned affect = LockMask | num_mask;
    unsigned values = (caps ? LockMask : 0) | (num ? num_mask : 0);
    XkbLockModifiers(control_.get(), XkbUseCoreKbd, affect, values);
    XSync(control_.get(), False);
    XkbStateRec state{};
    XkbGetState(control_.get(), XkbUseCoreKbd, &state);
    ASSERT_EQ((state.locked_mods & LockMask) != 0, caps);
    ASSERT_EQ((state.locked_mods & num_mask) != 0, num);
  }

  // Runs xdotool with DISPLAY on the private server; a nonzero exit fails the test with xdotool's
  // stderr.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = testing::run(args, {"DISPLAY=" + server_->display()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Records the states a handler receives.
  std::function<void(KeyState)> recorder(std::vector<KeyState>& into) {
    // The vector is captured by reference, not copied.
    return [&into](KeyState s) { into.push_back(s); };
  }

  // Whether the test's own connection, another X client, can take Control+key; lets it go again.
  bool another_client_can_grab(KeyCode key) {
    // error_code is static because a lambda passed as Xlib's C error handler cannot capture. XSync
    // forces the grab's reply, or its BadAccess, while this handler is still installed. The old
    // handler comes back before the ungrab; AnyModifier lets go of whatever this connection took.
    Display* other = control_.get();
    ::Window root = DefaultRootWindow(other);
    static int error_code;
    error_code = Success;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      error_code = e->error_code;
      return 0;
    });
    XGrabKey(other, key, ControlMask, root, False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    XUngrabKey(other, key, AnyModifier, root);
    XSync(other, False);
    return error_code == Success;
  }

  // Static so the static SetUpTestSuite can create it.
  static inline PrivateXServer* server_ = nullptr;
  DisplayPtr control_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
};

using States = std::vector<KeyState>;
}  // namespace

// Lets GoogleTest print KeyState values by name in failure messages.
void PrintTo(KeyState state, std::ostream* out) {
  *out << (state == KeyState::Pressed ? "pressed" : "released");
}

namespace {
// Short names for the expected press/release sequences.
constexpr KeyState P = KeyState::Pressed;
constexpr KeyState R = KeyState::Released;

// An X grab matches modifiers exactly, so Ctrl+B with Caps or Num Lock on is a different
// combination. All four lock states must still give one press and one release.
TEST_F(GlobalShortcutsTest, EachPressIsReportedOnceAndItsReleaseAsReleasedWhateverTheLocks) {
  States b, t;
  ASSERT_TRUE(shortcuts_->register_shortcut("KeyB", recorder(b)).has_value());
  // Ctrl+T is the marker that everything sent before it has been seen.
  ASSERT_TRUE(shortcuts_->register_shortcut("KeyT", recorder(t)).has_value());
  struct Locks {
    bool caps, num;
  };
  for (Locks locks :
       {Locks{false, false}, Locks{false, true}, Locks{true, false}, Locks{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "caps " << locks.caps << " num " << locks.num);
    b.clear();
    t.clear();
    set_locks(locks.caps, locks.num);
    xdotool({"key", "ctrl+b"});
    xdotool({"key", "ctrl+t"});
    // xdotool sends in order, so once Ctrl+T's press and release are both seen, the Ctrl+B events
    // have arrived too.
    ASSERT_TRUE(pump_until([&] { return t.size() == 2; }));
    EXPECT_EQ(b, (States{P, R}));
  }
}

// A plain "b" and ctrl+shift+b must both go unreported.
TEST_F(GlobalShortcutsTest, TheKeyWithoutControlOrWithAnotherModifierIsNotTaken) {
  States b, t;
  ASSERT_TRUE(shortcuts_->register_shortcut("KeyB", recorder(b)).has_value());
  ASSERT_TRUE(shortcuts_->register_shortcut("KeyT", recorder(t)).has_value());
  xdotool({"key", "b"});
  xdotool({"key", "ctrl+shift+b"});
  xdotool({"key", "ctrl+t"});
  ASSERT_TRUE(pump_until([&] { return t.size() == 2; }));
  EXPECT_TRUE(b.empty());
}

// The shortcut names are key positions, while xdotool sends the keysyms Left and Return.
TEST_F(GlobalShortcutsTest, ArrowsAndEnterAreTakenByTheirPositions) {
  States left, enter;
  ASSERT_TRUE(shortcuts_->register_shortcut("ArrowLeft", recorder(left)).has_value());
  ASSERT_TRUE(shortcuts_->register_shortcut("Enter", recorder(enter)).has_value());
  xdotool({"key", "ctrl+Left"});
  xdotool({"key", "ctrl+Return"});
  ASSERT_TRUE(pump_until([&] { return enter.size() == 2; }));
  EXPECT_EQ(left, (States{P, R}));
}

TEST_F(GlobalShortcutsTest, AHeldCombinationIsOnePressAndOneReleaseWhileTheServerRepeatsIt) {
  States b, t;
  ASSERT_TRUE(shortcuts_->register_shortcut("KeyB", recorder(b)).has_value());
  ASSERT_TRUE(shortcuts_->register_shortcut("KeyT", recorder(t)).has_value());
  // Auto-repeat is switched on and checked, so the server really sends repeats while the key is
  // held.
  XAutoRepeatOn(control_.get());
  XKeyboardState keyboard{};
  XGetKeyboardControl(control_.get(), &keyboard);
  ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn);
  unsigned delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(control_.get(), XkbUseCoreKbd, &delay, &interval));
  // Held for the repeat delay and then some twenty repeats more.
  std::string hold = std::to_string((delay + 20 * interval) / 1000.0);
  // With delay 500 and interval 30 (in ms), the hold is (500+600)/1000 = 1.1 s.
  xdotool({"keydown", "ctrl+b", "sleep", hold, "keyup", "ctrl+b"});
  xdotool({"key", "ctrl+t"});
  ASSERT_TRUE(pump_until([&] { return t.size() == 2; }));
  EXPECT_EQ(b, (States{P, R}));
  // The next press of the same combination counts again.
  b.clear();
  t.clear();
  // A second plain press checks that the held press ended with its release and no repeat state was
  // left behind.
  xdotool({"key", "ctrl+b"});
  xdotool({"key", "ctrl+t"});
  ASSERT_TRUE(pump_until([&] { return t.size() == 2; }));
  EXPECT_EQ(b, (States{P, R}));
}

TEST_F(GlobalShortcutsTest, ACombinationHeldByAnotherClientFailsAndTheNextStillRegisters) {
  // The test's own connection grabs plain Ctrl+S first, so the registration's grab gets BadAccess.
  Display* other = control_.get();
  ::Window root = DefaultRootWindow(other);
  KeyCode s = XKeysymToKeycode(other, XK_s);
  XGrabKey(other, s, ControlMask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  States got_s, got_t;
  auto failed = shortcuts_->register_shortcut("KeyS", recorder(got_s));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "BadAccess (attempt to access private resource denied): the combination is grabbed "
            "by another client");

  ASSERT_TRUE(shortcuts_->register_shortcut("KeyT", recorder(got_t)).has_value());
  xdotool({"key", "ctrl+s"});
  xdotool({"key", "ctrl+t"});
  ASSERT_TRUE(pump_until([&] { return got_t.size() == 2; }));
  EXPECT_TRUE(got_s.empty());
  // The grab is released so later tests on the shared server can use Ctrl+S.
  XUngrabKey(other, s, ControlMask, root);
  XSync(other, False);
}

// When only one of the lock variants is taken, the variants that did succeed are let go again,
// so nothing of a failed registration keeps the key from others.
TEST_F(GlobalShortcutsTest, AFailedRegistrationLeavesNoGrabBehind) {
  Display* other = control_.get();
  ::Window root = DefaultRootWindow(other);
  KeyCode s = XKeysymToKeycode(other, XK_s);
  // Only the Caps Lock variant is taken, so the plain variant succeeds while the Lock one fails.
  XGrabKey(other, s, ControlMask | LockMask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  ASSERT_FALSE(shortcuts_->register_shortcut("KeyS", [](KeyState) {}).has_value());

  // Pump once so our connection has handled everything, then try the plain combination.
  g_main_context_iteration(nullptr, FALSE);
  // Grabs plain Control+S from the other connection; BadAccess there would mean the plain variant
  // was kept.
  EXPECT_TRUE(another_client_can_grab(s)) << "the failed registration still holds Control+S";
}

// Unregistering gives the combination back: presses stop reaching us and another client can
// take it; it can then be registered again here once that client lets go.
TEST_F(GlobalShortcutsTest, UnregisteringReleasesTheCombination) {
  States got;
  ASSERT_TRUE(shortcuts_->register_shortcut("KeyB", recorder(got)).has_value());
  ASSERT_TRUE(shortcuts_->unregister_shortcut("KeyB").has_value());
  // A second unregister of the same combination fails, since nothing is registered for it any
  // more.
  EXPECT_FALSE(shortcuts_->unregister_shortcut("KeyB").has_value());
  g_main_context_iteration(nullptr, FALSE);

  EXPECT_TRUE(another_client_can_grab(XKeysymToKeycode(control_.get(), XK_b)))
      << "Control+B is still held after unregistering";

  // The grab taken by another_client_can_grab has been released, so this registration can succeed.
  ASSERT_TRUE(shortcuts_->register_shortcut("KeyB", recorder(got)).has_value());
  xdotool({"key", "ctrl+b"});
  ASSERT_TRUE(pump_until([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (States{P, R}));
}

TEST_F(GlobalShortcutsTest, BadRequestsFailWithATextAndTakeNothing) {
  // A non-ASCII code is not a known key; the error text names the code it rejected.
  auto unknown = shortcuts_->register_shortcut("KeyÄ", [](KeyState) {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("KeyÄ"), std::string::npos) << unknown.error();

  ASSERT_TRUE(shortcuts_->register_shortcut("KeyR", [](KeyState) {}).has_value());
  // The same combination registered twice is refused with "already registered".
  auto twice = shortcuts_->register_shortcut("KeyR", [](KeyState) {});
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().find("already registered"), std::string::npos) << twice.error();
}

// Plain TEST with no fixture and no Xvfb: the error must name the display it tried.
TEST(GlobalShortcutsOpen, ADisplayThatCannotBeOpenedIsAFailureText) {
  auto opened = GlobalShortcuts::open(":4093");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find(":4093"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace tavelo::shell

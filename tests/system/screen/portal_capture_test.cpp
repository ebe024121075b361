// The screen capture of a Wayland session: the ScreenCast portal's stand-in on a private session
// bus, a PipeWire daemon with its session manager, and a video source node sending known frames
// as the picked monitor's stream. Everything is started here, in a folder of its own, so the test
// shares nothing with the session around it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen/jpeg_encoder.hpp"
#include "screen/linux/portal_monitors.hpp"
#include "screen/screen.hpp"
#include "support/jpeg.hpp"
#include "support/private_bus.hpp"
#include "system/shell/process.hpp"

namespace tavelo::audio {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// Channels are plain ints so that EXPECT_NEAR can compare them one by one; Decoded::at builds them
// from the decoded bytes.
struct Rgb {
  int r, g, b;
};
// The frame source's colours: the upper half red | green (swapped on SIGUSR1), the lower blue.
constexpr Rgb kRed{220, 40, 30};
constexpr Rgb kGreen{30, 170, 60};
constexpr Rgb kBlue{40, 60, 200};
// The frame source is started at this size, and the portal's process is told the same size with
// --size; a capture of it is expected to come out as 1920 by 1080.
constexpr int kSourceWidth = 2560;
constexpr int kSourceHeight = 1440;

// Polls `pred` every 20 ms and returns true as soon as it holds, or false once the deadline has
// passed; `pred` is always tried at least once, even with a zero limit.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Reads the whole file; a file that cannot be opened yields an empty string, so Portal::calls on a
// log not yet written simply finds nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The private bus, PipeWire with WirePlumber, and the frame source, for the whole program.
class Stack : public ::testing::Environment {
 public:
  // Builds the shared world once for all tests: a private bus, then PipeWire, then WirePlumber,
  // then the frame source. Each step waits for the one before it to be reachable.
  void SetUp() override {
    char pattern[] = "/tmp/tavelo-portal.XXXXXX";
    // mkdtemp fills in the X's of `pattern` in place, so `pattern` is the created folder's name
    // from here on.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const fs::path run = dir_ / "run";
    fs::create_directories(run);
    // The runtime folder holds the PipeWire socket and is kept readable by the owner only.
    chmod(run.c_str(), 0700);
    const fs::path bus = dir_ / "bus";
    // No service folders: nothing is started on demand, so a missing portal stays missing.
    testing::write_private_bus_config(dir_ / "bus.conf", bus);
    // A D-Bus address: the bus listens on the socket file `bus` inside the test's folder.
    address_ = "unix:path=" + bus.string();
    // Every child gets exactly this environment, so the daemons' config, state and home all live
    // inside the test's folder.
    env_ = {"DBUS_SESSION_BUS_ADDRESS=" + address_,
            "XDG_RUNTIME_DIR=" + run.string(),
            "PIPEWIRE_RUNTIME_DIR=" + run.string(),
            "HOME=" + dir_.string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_STATE_HOME=" + (dir_ / "state").string()};
    // This process's own D-Bus and PipeWire clients look here too.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    // --nofork keeps the bus daemon as this process's own child, so that stop() reaches it in
    // TearDown.
    children_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                 "--nofork", "--nopidfile"},
        env_));
    // The socket file appears once the bus daemon is listening, which is when the next daemons can
    // connect to it.
    ASSERT_TRUE(wait_for([&] { return fs::exists(bus); })) << "the private bus did not start";
    // `pipewire-0` is the socket PipeWire makes in its runtime folder; the frame source and the
    // session manager need it.
    children_.push_back(std::make_unique<Child>(std::vector<std::string>{"pipewire"}, env_));
    ASSERT_TRUE(wait_for([&] { return fs::exists(run / "pipewire-0"); }))
        << "PipeWire did not start";
    // Nothing waits for WirePlumber here: the frame source's announcement below is the next thing
    // waited for.
    children_.push_back(std::make_unique<Child>(std::vector<std::string>{"wireplumber"}, env_));

    // Kept apart from `children_`, so that its pid can be read for SIGUSR1 and it is released
    // first in TearDown.
    source_ = std::make_unique<Child>(
        std::vector<std::string>{TAVELO_FRAME_SOURCE, std::to_string(kSourceWidth),
                                 std::to_string(kSourceHeight)},
        env_);
    // Waits for a full first line on stdout, or for the source to exit; in the second case the
    // word check below fails and shows its stderr.
    ASSERT_TRUE(wait_for([&] {
      source_->collect();
      return source_->result().out.find('\n') != std::string::npos || source_->finished();
    })) << "the frame source did not announce its node";
    // The first line reads "node <id>"; the id is the PipeWire node that the portal's process
    // hands out as the monitor's stream.
    std::istringstream line(source_->result().out);
    std::string word;
    line >> word >> node_;
    ASSERT_EQ(word, "node") << source_->result().err;
  }

  // The source is dropped before the daemons it is connected to.
  void TearDown() override {
    source_.reset();
    // The session manager and PipeWire before the bus they talk to.
    while (!children_.empty()) {
      children_.back()->stop();
      children_.pop_back();
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  const std::vector<std::string>& env() const { return env_; }
  std::uint32_t node() const { return node_; }
  pid_t source_pid() const { return source_->pid(); }

 private:
  fs::path dir_;
  std::string address_;
  std::vector<std::string> env_;
  std::vector<std::unique_ptr<Child>> children_;
  std::unique_ptr<Child> source_;
  std::uint32_t node_ = 0;
};

// Set in main before the tests run; every fixture and the Portal read the folder, environment and
// node id through it.
Stack* stack = nullptr;

// The portal's stand-in, answering the dialog as told; its calls as JSON records.
class Portal {
 public:
  // Starts the portal's process on the shared bus and waits for "ready" on its stdout, or for it
  // to exit. A failure to start is recorded and the test goes on, so the captures that follow fail
  // and show its stderr.
  Portal(const fs::path& folder, const std::string& dialog, std::vector<std::string> more = {})
      : log_(folder / "portal.log") {
    std::vector<std::string> argv{// The interpreter of Debian's python3-gi (GLib's D-Bus binding).
                                  "/usr/bin/python3",
                                  TAVELO_PORTAL_STANDIN,
                                  "--node",
                                  std::to_string(stack->node()),
                                  "--size",
                                  fmt::format("{}x{}", kSourceWidth, kSourceHeight),
                                  "--dialog",
                                  dialog,
                                  "--state",
                                  (folder / "portal-state.json").string(),
                                  "--log",
                                  log_.string()};
    // Extra flags such as --forge come after the usual ones.
    argv.insert(argv.end(), more.begin(), more.end());
    child_ = std::make_unique<Child>(argv, stack->env());
    const bool ready = wait_for([&] {
      child_->collect();
      return child_->result().out.find("ready") != std::string::npos || child_->finished();
    });
    EXPECT_TRUE(ready && !child_->finished())
        << "the portal's stand-in did not start: " << child_->result().err;
  }
  // Tests depend on this: ending a Portal's scope takes the portal off the bus before the next one
  // starts.
  ~Portal() { child_->stop(); }

  // SIGUSR1 makes the process end its sessions as the desktop would; the test that sends it
  // expects a second CreateSession and a Start without a dialog.
  void close_sessions() const { kill(child_->pid(), SIGUSR1); }
  // The user answers the dialogs still open (--dialog hold) by picking the monitor.
  void answer_dialogs() const { kill(child_->pid(), SIGUSR2); }
  // Another program on the bus sends Session.Closed for every session as the portal would.
  void forge_closed() const { kill(child_->pid(), SIGHUP); }

  // Each line of the log is one JSON record; the records whose "call" equals `name` are kept in
  // log order. A fresh Portal in the same folder writes to the same log file, so earlier calls
  // stay counted.
  std::vector<nlohmann::json> calls(const std::string& name) const {
    std::vector<nlohmann::json> found;
    std::istringstream lines(read_file(log_));
    for (std::string line; std::getline(lines, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["call"] == name) found.push_back(entry);
    }
    return found;
  }

  // Collects first, so that stderr written so far is included.
  std::string err() {
    child_->collect();
    return child_->result().err;
  }

 private:
  fs::path log_;
  std::unique_ptr<Child> child_;
};

// `bands` is the number of channels per pixel; `pixels` holds the rows one after another with the
// channels of each pixel side by side.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<std::uint8_t> pixels;
  Rgb at(int x, int y) const {
    // The index is widened to size_t before the multiplication. Example: width 1920, bands 3, x
    // 480, y 270 gives (270*1920 + 480)*3 = 1556640.
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * bands;
    return {p[0], p[1], p[2]};
  }
};

// A decode error is recorded without stopping the test, and the result is still returned, possibly
// empty.
Decoded decode(const Screenshot& shot) {
  auto d = testing::decode_jpeg(shot.jpeg_data);
  EXPECT_TRUE(d.error.empty()) << d.error;
  return {d.width, d.height, d.bands, std::move(d.pixels)};
}

// JPEG is lossy, so each channel may be up to 12 away from the source's colour.
void expect_colour(const Decoded& d, int x, int y, Rgb want, const char* where) {
  const Rgb got = d.at(x, y);
  EXPECT_NEAR(got.r, want.r, 12) << where;
  EXPECT_NEAR(got.g, want.g, 12) << where;
  EXPECT_NEAR(got.b, want.b, 12) << where;
}

// The upper half `left | right`, the lower half blue.
void expect_frame(const Screenshot& shot, Rgb left, Rgb right) {
  // Requiring three bands makes sure that at() reads R, G and B. The points sit in the middle of
  // each area; at 1920 by 1080 they are (480,270), (1440,270) and (960,810).
  const Decoded d = decode(shot);
  ASSERT_EQ(d.bands, 3);
  expect_colour(d, d.width / 4, d.height / 4, left, "upper left");
  expect_colour(d, d.width * 3 / 4, d.height / 4, right, "upper right");
  expect_colour(d, d.width / 2, d.height * 3 / 4, kBlue, "lower half");
}

class PortalCapture : public ::testing::Test {
 protected:
  // Each test gets its own folder and its own token file, so that a token kept by one test never
  // reaches another.
  void SetUp() override {
    folder_ = stack->dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_);
    token_file_ = folder_ / "config" / "com.tavelo.app" / "screencast-restore-token";
  }

  // A new source stands for a new start of the program.
  std::shared_ptr<MonitorSource> source() { return portal_monitor_source(token_file_); }

  // A default config each time; the monitors source is what is shared between the captures of one
  // test.
  std::expected<Screenshot, AudioError> capture(const std::shared_ptr<MonitorSource>& monitors) {
    return capture_primary_monitor(ScreenCaptureConfig{},
                                   ScreenPlatform{monitors, jpeg_image_encoder(), {}});
  }

  // No file means no token; one trailing newline is dropped before comparing.
  std::optional<std::string> stored_token() const {
    if (!fs::exists(token_file_)) return std::nullopt;
    std::string text = read_file(token_file_);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  fs::path folder_;
  fs::path token_file_;
};

// A WAYLAND_DISPLAY that is not empty decides alone, even against "x11". Without it, only the
// exact lowercase "wayland" counts, so "Wayland" does not.
TEST(WaylandSession, ChosenFromTheEnvironment) {
  struct Case {
    const char* wayland_display;
    const char* session_type;
    bool wayland;
  };
  for (const Case& c : {Case{"wayland-0", "", true}, Case{"", "wayland", true},
                        Case{"wayland-1", "x11", true}, Case{"", "x11", false}, Case{"", "", false},
                        Case{"", "Wayland", false}, Case{"", "tty", false}}) {
    EXPECT_EQ(wayland_session(c.wayland_display, c.session_type), c.wayland)
        << "WAYLAND_DISPLAY=\"" << c.wayland_display << "\" XDG_SESSION_TYPE=\"" << c.session_type
        << "\"";
  }
}

TEST_F(PortalCapture, PickedMonitorIsCapturedInTheStreamsSize) {
  Portal portal(folder_, "pick");
  auto monitors = source();
  auto shot = capture(monitors);
  ASSERT_TRUE(shot.has_value()) << shot.error().display() << "\n" << portal.err();
  // 2560 by 1440 from the stream, shrunk as any screen of that size is.
  EXPECT_EQ(shot->width, 1920u);
  EXPECT_EQ(shot->height, 1080u);
  expect_frame(*shot, kRed, kGreen);

  auto select = portal.calls("SelectSources");
  ASSERT_EQ(select.size(), 1u);
  EXPECT_EQ(select[0]["types"], 1);         // monitors
  EXPECT_EQ(select[0]["multiple"], false);  // the user picks one
  EXPECT_EQ(select[0]["persist_mode"], 2);  // until revoked
  // A first start has no token to offer.
  EXPECT_TRUE(select[0]["restore_token"].is_null());
  auto start = portal.calls("Start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["dialog"], true);
  // A capture that succeeds keeps the token the portal returned.
  EXPECT_TRUE(stored_token().has_value());
}

TEST_F(PortalCapture, OneStreamServesEveryCaptureWithItsNewestFrame) {
  Portal portal(folder_, "pick");
  auto monitors = source();
  auto first = capture(monitors);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  expect_frame(*first, kRed, kGreen);

  // SIGUSR1 swaps the upper colours, and the 600 ms sleep lets newer frames reach the stream that
  // is already open.
  kill(stack->source_pid(), SIGUSR1);  // the screen changes
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto second = capture(monitors);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  expect_frame(*second, kGreen, kRed);
  // Swaps back, because later tests expect red | green from the same shared source.
  kill(stack->source_pid(), SIGUSR1);

  EXPECT_EQ(portal.calls("CreateSession").size(), 1u);
  EXPECT_EQ(portal.calls("Start").size(), 1u);
  EXPECT_EQ(portal.calls("OpenPipeWireRemote").size(), 1u);
}

TEST_F(PortalCapture, RestoreTokenIsKeptAndLaterStartsDoNotAsk) {
  std::string first_token;
  {
    Portal portal(folder_, "pick");
    auto shot = capture(source());
    ASSERT_TRUE(shot.has_value()) << shot.error().display();
    ASSERT_TRUE(stored_token().has_value());
    first_token = *stored_token();
  }
  struct stat info {};
  ASSERT_EQ(stat(token_file_.c_str(), &info), 0);
  // The kept token is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Later starts: a dialog now would be cancelled, so a capture shows that none was shown.
  Portal portal(folder_, "cancel");
  // Each turn makes a new source, as a new start of the program would, and that source offers the
  // token kept last time.
  for (int start = 0; start < 2; ++start) {
    const std::string offered = *stored_token();
    auto shot = capture(source());
    ASSERT_TRUE(shot.has_value()) << "start " << start << ": " << shot.error().display();
    expect_frame(*shot, kRed, kGreen);
    auto select = portal.calls("SelectSources");  // the first start's call is there too
    ASSERT_EQ(select.size(), static_cast<std::size_t>(start + 2));
    EXPECT_EQ(select.back()["restore_token"], offered);
    EXPECT_EQ(portal.calls("Start").back()["dialog"], false);
    // Tokens serve once: the next one is kept for the start after.
    ASSERT_TRUE(stored_token().has_value());
    EXPECT_NE(*stored_token(), offered);
  }
  EXPECT_NE(*stored_token(), first_token);
}

// A token the portal does not know still gets offered, but the dialog is shown and the new token
// replaces it.
TEST_F(PortalCapture, UnknownTokenAsksAgainAndKeepsTheNewOne) {
  fs::create_directories(token_file_.parent_path());
  std::ofstream(token_file_) << "revoked-token\n";
  Portal portal(folder_, "pick");
  auto shot = capture(source());
  ASSERT_TRUE(shot.has_value()) << shot.error().display();
  EXPECT_EQ(portal.calls("SelectSources").at(0)["restore_token"], "revoked-token");
  EXPECT_EQ(portal.calls("Start").at(0)["dialog"], true);
  ASSERT_TRUE(stored_token().has_value());
  EXPECT_NE(*stored_token(), "revoked-token");
}

TEST_F(PortalCapture, DialogNotAcceptedFailsTheCaptureWithThePortalsReason) {
  struct Case {
    const char* dialog;
    const char* message;
    std::size_t starts_after_two_captures;  // a cancelled dialog is not shown again
  };
  // "cancel" is asked once and then remembered, so it gives 1 Start after two captures; "refuse"
  // asks again each time, so it gives 2.
  for (const Case& c : {Case{"cancel", "Failed to capture screen: Screencast canceled", 1},
                        Case{"refuse", "Failed to capture screen: Screencast failed", 2}}) {
    SCOPED_TRACE(c.dialog);
    const fs::path sub = folder_ / c.dialog;
    fs::create_directories(sub);
    // Set before source() below, which uses the token path in force when it is made.
    token_file_ = sub / "token";
    Portal portal(sub, c.dialog);
    auto monitors = source();
    for (int round = 0; round < 2; ++round) {
      auto shot = capture(monitors);
      ASSERT_FALSE(shot.has_value());
      EXPECT_EQ(shot.error(), AudioError::capture(c.message));
      EXPECT_EQ(shot.error().display(), std::string("Capture error: ") + c.message);
    }
    EXPECT_EQ(portal.calls("Start").size(), c.starts_after_two_captures);
    EXPECT_TRUE(portal.calls("OpenPipeWireRemote").empty());
    EXPECT_FALSE(stored_token().has_value());
  }
}

// The bus starts nothing on demand, so the first capture fails naming the portal's bus name. The
// same source then succeeds once a portal is up.
TEST_F(PortalCapture, MissingPortalFailsEachCaptureUntilOneIsThere) {
  auto monitors = source();
  auto shot = capture(monitors);
  ASSERT_FALSE(shot.has_value());
  EXPECT_EQ(shot.error().kind(), AudioError::Kind::Capture);
  EXPECT_TRUE(shot.error().message().starts_with("Failed to capture screen: "))
      << shot.error().message();
  EXPECT_NE(shot.error().message().find("org.freedesktop.portal.Desktop"), std::string::npos)
      << shot.error().message();

  Portal portal(folder_, "pick");
  auto later = capture(monitors);
  ASSERT_TRUE(later.has_value()) << later.error().display();
  expect_frame(*later, kRed, kGreen);
}

TEST_F(PortalCapture, AnswersAndEndsForgedByAnotherProgramOnTheBusDoNothing) {
  // Another connection refuses the Start before the desktop's answer; the user then picks.
  Portal portal(folder_, "hold", {"--forge"});
  auto monitors = source();
  // The capture blocks while the dialog is held, so it runs on another thread.
  auto pending = std::async(std::launch::async, [&] { return capture(monitors); });
  ASSERT_TRUE(wait_for([&] { return !portal.calls("Forged").empty(); }))
      << "the stand-in forged no answer: " << portal.err();
  // The capture is still waiting after the forged refusal, so only the real answer can end it.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the forged refusal ended the request";
  portal.answer_dialogs();
  auto shot = pending.get();
  ASSERT_TRUE(shot.has_value()) << shot.error().display();
  expect_frame(*shot, kRed, kGreen);

  // A forged end of the sharing: the session stays, no new one is asked for.
  portal.forge_closed();
  // The second Forged record is the Closed signal; the sleep gives it time to reach the source
  // before the next capture.
  ASSERT_TRUE(wait_for([&] { return portal.calls("Forged").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto again = capture(monitors);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(portal.calls("CreateSession").size(), 1u);
  EXPECT_EQ(portal.calls("Start").size(), 1u);
}

TEST_F(PortalCapture, WaitForTheUsersAnswerIsToldWhenItBeginsAndWhenItEnds) {
  // The callback may run on the capture's own thread, so the list it fills is guarded by a mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<bool> waits;
    std::vector<bool> get() {
      std::lock_guard lock(mutex);
      return waits;
    }
  };
  auto source_telling = [&](Seen& seen) {
    return portal_monitor_source(token_file_, [&seen](bool waiting) {
      std::lock_guard lock(seen.mutex);
      seen.waits.push_back(waiting);
    });
  };
  {
    // The user takes a while: the wait lasts as long as the dialog.
    Seen seen;
    Portal portal(folder_, "hold");
    auto monitors = source_telling(seen);
    auto pending = std::async(std::launch::async, [&] { return capture(monitors); });
    ASSERT_TRUE(wait_for([&] { return !portal.calls("Start").empty(); })) << portal.err();
    // The wait has begun and has not ended while the dialog is still open.
    EXPECT_EQ(seen.get(), std::vector<bool>{true});
    portal.answer_dialogs();
    auto shot = pending.get();
    ASSERT_TRUE(shot.has_value()) << shot.error().display();
    EXPECT_EQ(seen.get(), (std::vector<bool>{true, false}));
    // The session runs: later captures ask nothing.
    ASSERT_TRUE(capture(monitors).has_value());
    EXPECT_EQ(seen.get(), (std::vector<bool>{true, false}));
  }
  // Whatever ends the wait ends it: a closed dialog, a failure, no portal at all.
  for (const char* dialog : {"cancel", "refuse", ""}) {
    SCOPED_TRACE(dialog);
    const fs::path sub = folder_ / (std::string("ended-") + dialog);
    fs::create_directories(sub);
    token_file_ = sub / "token";
    std::optional<Portal> portal;
    // `*dialog` is the first character; only a name that is not empty starts a Portal.
    if (*dialog != '\0') portal.emplace(sub, dialog);
    Seen seen;
    EXPECT_FALSE(capture(source_telling(seen)).has_value());
    EXPECT_EQ(seen.get(), (std::vector<bool>{true, false}));
  }
}

TEST_F(PortalCapture, SessionEndedByTheDesktopIsOpenedAgainWithTheToken) {
  Portal portal(folder_, "pick");
  auto monitors = source();
  ASSERT_TRUE(capture(monitors).has_value());
  portal.close_sessions();
  ASSERT_TRUE(wait_for([&] { return !portal.calls("Start").empty(); }));
  // Gives the ended session time to be seen before capturing again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto shot = capture(monitors);
  ASSERT_TRUE(shot.has_value()) << shot.error().display();
  expect_frame(*shot, kRed, kGreen);
  auto start = portal.calls("Start");
  ASSERT_EQ(start.size(), 2u);
  // The second session is opened with the kept token, so no dialog is shown.
  EXPECT_EQ(start[1]["dialog"], false);
  EXPECT_EQ(portal.calls("CreateSession").size(), 2u);
}

}  // namespace
}  // namespace tavelo::audio

// The Stack is registered before RUN_ALL_TESTS; gtest then owns it, calls its SetUp before the
// first test and its TearDown after the last.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tavelo::audio::stack = new tavelo::audio::Stack();
  ::testing::AddGlobalTestEnvironment(tavelo::audio::stack);
  return RUN_ALL_TESTS();
}

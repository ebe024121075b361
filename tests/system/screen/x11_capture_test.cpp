// The screen capture on the real X server of the test session: the primary monitor is the one
// captured, and its pixels are in the screenshot.
// GoogleTest and our headers before Xlib, which defines None and Bool as macros.
// clang-format off
#include <gtest/gtest.h>
#include "screen/screen.hpp"
#include "screen/jpeg_encoder.hpp"
#include "screen/linux/x11_monitors.hpp"
#include "support/jpeg.hpp"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavelo::audio {
namespace {

// Channels are plain ints, so the differences that EXPECT_NEAR takes can go below zero without
// unsigned wrap-around.
struct Rgb {
  int r, g, b;
};

// The two colours differ by more than the 12-unit tolerance in every channel (red 220 against 30,
// green 40 against 170, blue 30 against 60), so a pixel from the wrong half fails all three
// checks.
constexpr Rgb kLeft{220, 40, 30};
constexpr Rgb kRight{30, 170, 60};

// Packs red, green and blue as 0xRRGGBB; kLeft gives 220·65536 + 40·256 + 30 = 14428190
// (0xDC281E). root_pixel masks the server's pixel to 24 bits and compares it with this value, so
// the packing must match the 24-bit layout that SetUp asserts.
unsigned long pixel_of(Rgb c) {
  return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
         static_cast<unsigned long>(c.b);
}

// One decoded image: rows from top to bottom, each pixel stored as `bands` consecutive bytes.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<std::uint8_t> pixels;
  Rgb at(int x, int y) const {
    // The offset is computed in size_t so a large image cannot overflow int. For example, width
    // 1920, bands 3 and (240, 540) give (540·1920 + 240)·3 = 3111120. Only the first three bands
    // are read, so the image needs at least three.
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * bands;
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::vector<std::uint8_t>& jpeg) {
  auto decoded = testing::decode_jpeg(jpeg);
  // ADD_FAILURE is not fatal: the caller still gets whatever decode_jpeg returned, and its own
  // size assertions report the mismatch.
  if (!decoded.error.empty()) ADD_FAILURE() << "not a decodable JPEG: " << decoded.error;
  return {decoded.width, decoded.height, decoded.bands, std::move(decoded.pixels)};
}

// Each channel is allowed to drift by 12 from the drawn colour. The message names the place and
// the coordinates, so a failing sample can be identified.
void expect_colour(const Decoded& d, int x, int y, Rgb want, const char* where) {
  const Rgb got = d.at(x, y);
  EXPECT_NEAR(got.r, want.r, 12) << where << " at " << x << "," << y;
  EXPECT_NEAR(got.g, want.g, 12) << where << " at " << x << "," << y;
  EXPECT_NEAR(got.b, want.b, 12) << where << " at " << x << "," << y;
}

// The System V shared-memory segments that this process made and that still exist (attached
// somewhere), from the kernel's table.
std::vector<long> our_segments() {
  // After the header, the first five columns of each row are parsed: key, id, permissions, size
  // and creator pid.
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the column names
  std::vector<long> ids;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, shmid = 0, perms = 0, size = 0, cpid = 0;
    // A row is kept only if it parses and its creator pid is this process, so segments made by
    // other processes on the host never change the count.
    if (fields >> key >> shmid >> perms >> size >> cpid && cpid == getpid()) ids.push_back(shmid);
  }
  return ids;
}

// How many sockets this process holds open: its connections to the X server among them.
int open_sockets() {
  int sockets = 0;
  // The count includes the fixture's own display_ connection, so tests compare it with a baseline
  // taken at their start rather than with a fixed number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // A link that cannot be read, such as a descriptor that closed during the scan, is skipped
    // rather than counted.
    if (!error && target.string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

// Two windows above everything: the left half of the screen in one colour, the right half in
// another.
class ScreenX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves display_ null, which TearDown checks for.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server (run in the test session)";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    const int screen = DefaultScreen(display_);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    // Depth 24 is required because pixel_of and the 0xffffff mask in root_pixel assume a 24-bit
    // pixel.
    ASSERT_EQ(DefaultDepth(display_, screen), 24);
    left_ = cover(0, width_ / 2, kLeft);
    // The right window takes the rest of the width, so an odd screen is fully covered: a width of
    // 1365 gives windows 682 and 683 wide, starting at 0 and 682.
    right_ = cover(width_ / 2, width_ - width_ / 2, kRight);
    // Every test starts only after both colours are on the root window, so a capture never sees
    // the desktop underneath.
    wait_until_drawn();
  }

  void TearDown() override {
    // display_ is null when SetUp skipped or could not open the display, and there is nothing to
    // undo.
    if (display_ == nullptr) return;
    // Monitors added by split_screen are deleted first, so the next test lists only the server's
    // own monitor layout.
    for (Atom name : monitors_) XRRDeleteMonitor(display_, DefaultRootWindow(display_), name);
    if (left_) XDestroyWindow(display_, left_);
    if (right_) XDestroyWindow(display_, right_);
    XCloseDisplay(display_);
  }

  // Makes a borderless window at x that is full height and filled with the colour.
  // override_redirect is set before the window is mapped, so a window manager neither decorates
  // nor moves it. XMapRaised puts it above every other window.
  Window cover(int x, int w, Rgb colour) {
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, 0, w, height_, 0,
                                        0, pixel_of(colour));
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(display_, window, CWOverrideRedirect, &attributes);
    XMapRaised(display_, window);
    return window;
  }

  // The server paints a window's background when it maps it: wait until both show.
  void wait_until_drawn() {
    // Waits up to 20 seconds and polls every 20 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // XSync flushes the map requests and waits until the server has handled them before the
      // pixels are read.
      XSync(display_, False);
      // Samples the middle row at a quarter and three quarters of the width, which is the centre
      // of each window.
      if (root_pixel(width_ / 4) == pixel_of(kLeft) &&
          root_pixel(width_ * 3 / 4) == pixel_of(kRight))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This fatal failure happens during SetUp, so GoogleTest does not run the test body.
    FAIL() << "the covering windows never showed";
  }

  unsigned long root_pixel(int x) {
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, height_ / 2, 1, 1, AllPlanes, ZPixmap);
    // A failed read returns 0. Neither colour packs to 0, so the wait keeps polling.
    if (image == nullptr) return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  }

  // Splits the screen into two monitors of our own (RandR 1.5), one of them primary.
  void split_screen(bool right_primary) {
    int major = 0, minor = 0;
    // RandR monitors only exist from version 1.5 on.
    if (!XRRQueryVersion(display_, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
      GTEST_SKIP() << "the X server has no RandR 1.5 monitors";
    }
    // Each monitor is allocated with no outputs and named by an interned atom. Its atom goes into
    // monitors_ so TearDown can delete it, and the allocated struct is freed once the server has
    // it.
    auto add = [&](const char* name, int x, int w, bool primary) {
      XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, 0);
      monitor->name = XInternAtom(display_, name, False);
      monitor->primary = primary ? True : False;
      monitor->x = x;
      monitor->y = 0;
      monitor->width = w;
      monitor->height = height_;
      monitor->mwidth = w / 4;
      monitor->mheight = height_ / 4;
      XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
      monitors_.push_back(monitor->name);
      XRRFreeMonitors(monitor);
    };
    add("TAVELO-LEFT", 0, width_ / 2, !right_primary);
    // The two monitors cover the same halves as the two windows, and exactly one of them is
    // primary.
    add("TAVELO-RIGHT", width_ / 2, width_ - width_ / 2, right_primary);
    // Syncing makes sure the server has both monitors before a source lists them over its own
    // connection.
    XSync(display_, False);
  }

  std::expected<Screenshot, AudioError> capture() {
    // Each call makes a fresh monitor source, so these captures share no connection or segment.
    return capture_primary_monitor({}, {x11_monitor_source(), jpeg_image_encoder()});
  }

  Display* display_ = nullptr;
  int width_ = 0, height_ = 0;
  Window left_ = 0, right_ = 0;
  std::vector<Atom> monitors_;
};

TEST_F(ScreenX11, TheWholeScreenIsCapturedWithItsPixels) {
  auto shot = capture();
  ASSERT_TRUE(shot) << shot.error().display();
  // screenshot_size gives the size the capture is expected to scale the screen to, with 1920 as
  // its limit argument.
  const ImageSize size = screenshot_size(width_, height_, 1920);
  EXPECT_EQ(shot->width, size.width);
  EXPECT_EQ(shot->height, size.height);
  const Decoded d = decode(shot->jpeg_data);
  ASSERT_EQ(d.width, static_cast<int>(size.width));
  ASSERT_EQ(d.height, static_cast<int>(size.height));
  // Samples at one-eighth and seven-eighths of the width stay clear of the midline, where JPEG
  // blocks blend the two colours.
  expect_colour(d, d.width / 8, d.height / 2, kLeft, "left half");
  expect_colour(d, d.width * 7 / 8, d.height / 2, kRight, "right half");
  // Rows 2 and height−3 check that the image is not cut off or shifted at the top or bottom.
  expect_colour(d, d.width / 8, 2, kLeft, "top left");
  expect_colour(d, d.width * 7 / 8, d.height - 3, kRight, "bottom right");
}

TEST_F(ScreenX11, ThePrimaryMonitorIsTheOneCaptured) {
  split_screen(/*right_primary=*/true);
  auto monitors = x11_monitor_source()->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  int primaries = 0;
  // m->is_primary() counts as false when it has no value.
  for (auto& m : *monitors) primaries += m->is_primary().value_or(false) ? 1 : 0;
  EXPECT_EQ(primaries, 1);

  auto shot = capture();
  ASSERT_TRUE(shot) << shot.error().display();
  // The capture is the right monitor only: a 1366-wide screen gives 1366 − 683 = 683.
  EXPECT_EQ(shot->width, static_cast<std::uint32_t>(width_ - width_ / 2));
  EXPECT_EQ(shot->height, static_cast<std::uint32_t>(height_));
  const Decoded d = decode(shot->jpeg_data);
  // Seeing kRight at both edges shows that the grab starts at the right monitor's x offset, not at
  // 0.
  expect_colour(d, 2, d.height / 2, kRight, "left edge of the primary");
  expect_colour(d, d.width - 3, d.height / 2, kRight, "right edge of the primary");
}

TEST_F(ScreenX11, AnotherPrimaryIsFollowed) {
  split_screen(/*right_primary=*/false);
  auto shot = capture();
  ASSERT_TRUE(shot) << shot.error().display();
  EXPECT_EQ(shot->width, static_cast<std::uint32_t>(width_ / 2));
  const Decoded d = decode(shot->jpeg_data);
  expect_colour(d, d.width / 2, d.height / 2, kLeft, "the left monitor");
}

TEST(ScreenX11Display, AServerThatCannotBeReachedFailsToList) {
  // The test expects no server to listen on display 4095 in the test session.
  auto shot = capture_primary_monitor({}, {x11_monitor_source(":4095"), jpeg_image_encoder()});
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().display(),
            "Capture error: Failed to get monitors: cannot open the X display \":4095\"");
}

// A source connects to the server for its first listing, not before, and keeps that one
// connection for the screenshots after it.
TEST_F(ScreenX11, TheConnectionIsMadeByTheFirstListingAndKept) {
  // The baseline already includes the fixture's own connection.
  const int before = open_sockets();
  auto source = x11_monitor_source();
  // Making a source opens no connection.
  EXPECT_EQ(open_sockets(), before) << "connected before any screenshot";
  for (int i = 0; i < 3; ++i) {
    auto shot = capture_primary_monitor({}, {source, jpeg_image_encoder()});
    ASSERT_TRUE(shot) << shot.error().display();
    // Exactly one more socket after every capture, not one per capture, shows that the connection
    // is reused.
    EXPECT_EQ(open_sockets(), before + 1) << "after screenshot " << i + 1;
  }
  source.reset();
  EXPECT_EQ(open_sockets(), before) << "the connection outlived its source";
}

// One source serves screenshot after screenshot through one shared segment, which it keeps
// between them (and grows when a grab needs more), and which goes with the source.
TEST_F(ScreenX11, OneSourceKeepsOneSegmentAcrossScreenshots) {
  // The baseline lets segments from earlier tests or other sources in this process be ignored.
  const std::vector<long> before = our_segments();
  auto source = x11_monitor_source();
  auto take = [&] { return capture_primary_monitor({}, {source, jpeg_image_encoder()}); };

  split_screen(/*right_primary=*/true);
  auto half = take();
  ASSERT_TRUE(half) << half.error().display();
  EXPECT_EQ(half->width, static_cast<std::uint32_t>(width_ - width_ / 2));
  const std::vector<long> kept = our_segments();
  // The half-screen grab leaves exactly one new segment in place after the screenshot has
  // finished.
  ASSERT_EQ(kept.size(), before.size() + 1) << "no segment kept after a screenshot";

  // The whole screen again: more pixels than the segment holds.
  for (Atom name : monitors_) XRRDeleteMonitor(display_, DefaultRootWindow(display_), name);
  // The list is cleared so TearDown does not delete the same monitors a second time.
  monitors_.clear();
  XSync(display_, False);
  auto whole = take();
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->width, screenshot_size(width_, height_, 1920).width);
  const Decoded d = decode(whole->jpeg_data);
  expect_colour(d, d.width / 8, d.height / 2, kLeft, "left half");
  expect_colour(d, d.width * 7 / 8, d.height / 2, kRight, "right half");
  const std::vector<long> grown = our_segments();
  // The count stays at baseline + 1, so the larger segment replaced the smaller one instead of
  // being added beside it.
  EXPECT_EQ(grown.size(), before.size() + 1) << "the smaller segment was not given back";

  // The same size once more: the same segment.
  auto again = take();
  ASSERT_TRUE(again) << again.error().display();
  // Comparing the id lists, not just their sizes, shows the very same segment was reused.
  EXPECT_EQ(our_segments(), grown);

  source.reset();
  // Dropping the last owner of the source has to remove its segment.
  EXPECT_EQ(our_segments(), before) << "the segment outlived its source";
}

// Let go of, a source holds neither its connection nor its segment, and the next screenshot
// makes both again.
TEST_F(ScreenX11, ReleasedTheConnectionAndTheSegmentAreGoneUntilTheNextScreenshot) {
  const std::vector<long> segments = our_segments();
  const int sockets = open_sockets();
  auto source = x11_monitor_source();
  auto take = [&] { return capture_primary_monitor({}, {source, jpeg_image_encoder()}); };
  ASSERT_TRUE(take());
  ASSERT_EQ(our_segments().size(), segments.size() + 1);

  // release_kept drops the segment and the connection while the source itself lives on.
  source->release_kept();
  EXPECT_EQ(our_segments(), segments) << "the segment was kept";
  EXPECT_EQ(open_sockets(), sockets) << "the connection was kept";

  auto shot = take();
  ASSERT_TRUE(shot) << shot.error().display();
  // With no split, the capture is the whole screen at its scaled width.
  EXPECT_EQ(screenshot_size(width_, height_, 1920).width, shot->width);
  EXPECT_EQ(our_segments().size(), segments.size() + 1);
  EXPECT_EQ(open_sockets(), sockets + 1);
}

// Listings on several threads at once each get a connection, and each thread's screenshot shows
// the screen.
TEST_F(ScreenX11, ListingsOnSeveralThreadsAtOnce) {
  auto source = x11_monitor_source();
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the vector is never resized, so the threads never
  // write the same element. A slot stays −1 when its capture fails, and −1 then fails the check
  // against green 170.
  std::vector<int> right(4, -1);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto shot = capture_primary_monitor({}, {source, jpeg_image_encoder(1)});
      if (!shot) return;
      const Decoded d = decode(shot->jpeg_data);
      // Only green is kept: it separates kRight (170) from kLeft (40) by far more than the
      // tolerance.
      right[i] = d.at(d.width * 7 / 8, d.height / 2).g;
    });
  }
  for (auto& t : threads) t.join();
  for (int g : right) EXPECT_NEAR(g, kRight.g, 12);
}

// A server without the shared-memory extension: the pixels come through XGetImage.
TEST(ScreenX11Display, WithoutSharedMemoryThePixelsComeThroughGetImage) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    close(ready[0]);
    const std::string fd = std::to_string(ready[1]);
    // -displayfd makes Xvfb write its display number and a newline to that descriptor, and
    // -extension MIT-SHM starts the server without shared memory.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x360x24", "-nolisten",
           "tcp", "-extension", "MIT-SHM", static_cast<char*>(nullptr));
    // If exec fails, the child exits without writing, so the parent reads EOF and `number` stays
    // empty.
    _exit(127);
  }
  // The parent closes its write end so that a child which dies before writing ends the read with
  // EOF.
  close(ready[1]);
  std::string number;
  char c = 0;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  // Stop is declared before the first assertion that follows, so every way out of the test, fatal
  // assertion returns included, kills and reaps the server.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{server};
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string name = ":" + number;

  Display* display = XOpenDisplay(name.c_str());
  ASSERT_NE(display, nullptr);
  int opcode = 0, event = 0, error = 0;
  // Confirms that the server really lacks the extension, so the capture below has to use the other
  // path.
  EXPECT_FALSE(XQueryExtension(display, "MIT-SHM", &opcode, &event, &error));
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 360, 0, 0,
                                      pixel_of(kRight));
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
  XMapRaised(display, window);
  XSync(display, False);

  auto source = x11_monitor_source(name);
  // Starts as an error only so that `shot` has a value before the loop. The loop retries for up to
  // 20 seconds until the centre pixel is green enough, since the window is drawn asynchronously.
  std::expected<Screenshot, AudioError> shot = std::unexpected(AudioError::capture("none"));
  Rgb seen{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    shot = capture_primary_monitor({}, {source, jpeg_image_encoder()});
    ASSERT_TRUE(shot) << shot.error().display();
    const Decoded d = decode(shot->jpeg_data);
    seen = d.at(d.width / 2, d.height / 2);
    if (std::abs(seen.g - kRight.g) <= 12) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  // The 640×360 screen is expected back at its own size.
  EXPECT_EQ(shot->width, 640u);
  EXPECT_EQ(shot->height, 360u);
  EXPECT_NEAR(seen.r, kRight.r, 12);
  EXPECT_NEAR(seen.g, kRight.g, 12);
  EXPECT_NEAR(seen.b, kRight.b, 12);
  // The source's connection is released while the server is still running, before Stop kills it at
  // scope exit.
  source.reset();
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tavelo::audio

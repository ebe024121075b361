#include "screen/linux/x11_monitors.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "shell/linux/x11_error_trap.hpp"

namespace tavelo::audio {
namespace {

// One connection to the server, for one listing and the capture that follows it.
class Connection {
 public:
  static std::expected<std::shared_ptr<Connection>, std::string> open(
      const std::optional<std::string>& name) {
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    if (display == nullptr) {
      const char* env = std::getenv("DISPLAY");
      const std::string shown = name ? *name : (env != nullptr ? env : "");
      return std::unexpected(fmt::format("cannot open the X display \"{}\"", shown));
    }
    // A failed shared-memory attach must not end the process: the trap keeps this
    // connection's errors for take_error.
    return std::make_shared<Connection>(Key{}, display, x11::ErrorTrap::watch(display));
  }

  struct Key {};  // only open() makes connections
  Connection(Key, Display* display, std::uint64_t ticket) : display_(display), ticket_(ticket) {}

  ~Connection() {
    XCloseDisplay(display_);
    x11::ErrorTrap::unwatch(display_, ticket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }

  // The text of the last protocol error since the previous call, or empty; clears it.
  std::string take_error() {
    const int code = x11::ErrorTrap::take(display_);
    if (code == Success) return {};
    char text[256] = {};
    XGetErrorText(display_, code, text, sizeof text);
    return text;
  }

 private:
  Display* display_;
  std::uint64_t ticket_;
};

struct XImageFree {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, XImageFree>;

// A mask's lowest set bit and width, to read one channel of a pixel value.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    while ((mask & 1) == 0) {
      mask >>= 1;
      ++shift;
    }
    while ((mask & 1) != 0) {
      mask >>= 1;
      ++bits;
    }
  }
  std::uint8_t read(unsigned long pixel) const {
    if (bits == 0) return 0;
    const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>(v * 255 / ((1ul << bits) - 1));
  }
};

RgbaImage to_rgba(XImage& image) {
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  std::uint8_t* dst = out.pixels.data();
  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
      image.green_mask == 0xff00 && image.blue_mask == 0xff) {
    // The usual 24-bit TrueColor layout: B, G, R, unused, per pixel.
    for (int y = 0; y < image.height; ++y) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(image.data) +
                        static_cast<std::size_t>(y) * image.bytes_per_line;
      for (int x = 0; x < image.width; ++x, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
    return out;
  }
  const Channel red(image.red_mask), green(image.green_mask), blue(image.blue_mask);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x, dst += 4) {
      const unsigned long pixel = XGetPixel(&image, x, y);
      dst[0] = red.read(pixel);
      dst[1] = green.read(pixel);
      dst[2] = blue.read(pixel);
      dst[3] = 255;
    }
  }
  return out;
}

class X11Monitor final : public Monitor {
 public:
  X11Monitor(std::shared_ptr<Connection> connection, int x, int y, unsigned width, unsigned height,
             bool primary)
      : connection_(std::move(connection)),
        x_(x),
        y_(y),
        width_(width),
        height_(height),
        primary_(primary) {}

  std::expected<bool, std::string> is_primary() override { return primary_; }

  std::expected<RgbaImage, std::string> capture_image() override {
    if (auto shared = capture_shared()) return std::move(*shared);
    Display* display = connection_->get();
    (void)connection_->take_error();
    ImagePtr image(XGetImage(display, DefaultRootWindow(display), x_, y_, width_, height_,
                             AllPlanes, ZPixmap));
    if (!image) {
      std::string reason = connection_->take_error();
      return std::unexpected(fmt::format("XGetImage of {}x{}+{}+{} failed{}{}", width_, height_, x_,
                                         y_, reason.empty() ? "" : ": ", reason));
    }
    return to_rgba(*image);
  }

 private:
  // The pixels through a shared-memory segment; none when the server cannot share memory with
  // us (another host, another IPC namespace) or any step fails, and XGetImage is used instead.
  std::optional<RgbaImage> capture_shared() {
    Display* display = connection_->get();
    if (!XShmQueryExtension(display)) return std::nullopt;
    const int screen = DefaultScreen(display);
    XShmSegmentInfo segment{};
    segment.shmid = -1;
    segment.shmaddr = reinterpret_cast<char*>(-1);
    ImagePtr image(XShmCreateImage(display, DefaultVisual(display, screen),
                                   static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                   nullptr, &segment, width_, height_));
    if (!image) return std::nullopt;
    bool attached = false;
    // Detaches and frees the segment whatever happens below; the XImage must not free it.
    x11::ScopeGuard cleanup([&] {
      if (attached) {
        XShmDetach(display, &segment);
        XSync(display, False);
      }
      if (segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
      if (segment.shmid >= 0) shmctl(segment.shmid, IPC_RMID, nullptr);
      image->data = nullptr;
    });

    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * image->height;
    segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0) return std::nullopt;
    segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    if (segment.shmaddr == reinterpret_cast<char*>(-1)) return std::nullopt;
    image->data = segment.shmaddr;
    segment.readOnly = False;

    (void)connection_->take_error();
    if (!XShmAttach(display, &segment)) return std::nullopt;
    XSync(display, False);
    // Marked for removal at once: it goes when both sides have detached, even if we crash.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    segment.shmid = -1;
    if (!connection_->take_error().empty()) return std::nullopt;
    attached = true;
    if (!XShmGetImage(display, DefaultRootWindow(display), image.get(), x_, y_, AllPlanes)) {
      return std::nullopt;
    }
    return to_rgba(*image);
  }

  std::shared_ptr<Connection> connection_;
  int x_;
  int y_;
  unsigned width_;
  unsigned height_;
  bool primary_;
};

class X11MonitorSource final : public MonitorSource {
 public:
  explicit X11MonitorSource(std::optional<std::string> display) : display_(std::move(display)) {}

  std::expected<std::vector<std::unique_ptr<Monitor>>, std::string> monitors() override {
    auto connection = Connection::open(display_);
    if (!connection) return std::unexpected(connection.error());
    Display* display = (*connection)->get();
    const int screen = DefaultScreen(display);
    const int screen_width = DisplayWidth(display, screen);
    const int screen_height = DisplayHeight(display, screen);

    std::vector<std::unique_ptr<Monitor>> list;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display, &event_base, &error_base) &&
        XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        // Kept inside the root window, which is all that can be read.
        const int x0 = std::max(m.x, 0), y0 = std::max(m.y, 0);
        const int x1 = std::min(m.x + m.width, screen_width);
        const int y1 = std::min(m.y + m.height, screen_height);
        if (x1 <= x0 || y1 <= y0) continue;
        list.push_back(
            std::make_unique<X11Monitor>(*connection, x0, y0, static_cast<unsigned>(x1 - x0),
                                         static_cast<unsigned>(y1 - y0), m.primary != 0));
      }
      if (monitors != nullptr) XRRFreeMonitors(monitors);
      return list;
    }
    // Without RandR 1.5 the screen is the one monitor.
    list.push_back(std::make_unique<X11Monitor>(*connection, 0, 0,
                                                static_cast<unsigned>(screen_width),
                                                static_cast<unsigned>(screen_height), true));
    return list;
  }

 private:
  std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<MonitorSource> x11_monitor_source(std::optional<std::string> display) {
  return std::make_shared<X11MonitorSource>(std::move(display));
}

}  // namespace tavelo::audio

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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "shell/linux/x11_error_trap.hpp"

namespace tavelo::audio {
namespace {

struct XImageFree {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, XImageFree>;

// One connection to the server and its shared-memory segment. A listing takes it for itself
// and the capture that follows; between screenshots it waits in its source, so that neither the
// connection nor the segment is made again for each one.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open(
      const std::optional<std::string>& name) {
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    if (display == nullptr) {
      const char* env = std::getenv("DISPLAY");
      const std::string shown = name ? *name : (env != nullptr ? env : "");
      return std::unexpected(fmt::format("cannot open the X display \"{}\"", shown));
    }
    // A failed shared-memory attach must not end the process: the trap keeps this
    // connection's errors for take_error.
    return std::make_unique<Connection>(Key{}, display, x11::ErrorTrap::watch(display));
  }

  struct Key {};  // only open() makes connections
  Connection(Key, Display* display, std::uint64_t ticket) : display_(display), ticket_(ticket) {}

  ~Connection() {
    release_segment();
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

  // The root window's pixels in the rectangle through the shared segment (made, or made larger,
  // when it is too small), as an image whose data is the segment: valid until the next grab.
  // None when the server cannot share memory with us (another host, another IPC namespace) or a
  // step fails; the caller then reads the pixels with XGetImage.
  struct SegmentData {
    void operator()(XImage* image) const {
      image->data = nullptr;  // the segment's, not the image's
      XDestroyImage(image);
    }
  };
  using SharedImage = std::unique_ptr<XImage, SegmentData>;

  SharedImage grab_shared(int x, int y, unsigned width, unsigned height) {
    if (!shared_usable_) return nullptr;
    const int screen = DefaultScreen(display_);
    SharedImage image(XShmCreateImage(display_, DefaultVisual(display_, screen),
                                      static_cast<unsigned>(DefaultDepth(display_, screen)),
                                      ZPixmap, nullptr, &segment_, width, height));
    if (!image) return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * image->height;
    if (bytes > capacity_ && !make_segment(bytes)) return nullptr;
    image->data = segment_.shmaddr;
    image->obdata = reinterpret_cast<char*>(&segment_);
    if (!XShmGetImage(display_, DefaultRootWindow(display_), image.get(), x, y, AllPlanes)) {
      return nullptr;
    }
    return image;
  }

 private:
  bool make_segment(std::size_t bytes) {
    release_segment();
    if (!XShmQueryExtension(display_)) {
      shared_usable_ = false;
      return false;
    }
    segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment_.shmid < 0) return false;
    segment_.shmaddr = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    // Marked for removal at once: it goes when both sides have detached, even if we crash.
    // Until the server has attached, the id must still be valid.
    x11::ScopeGuard remove([id = segment_.shmid] { shmctl(id, IPC_RMID, nullptr); });
    if (segment_.shmaddr == reinterpret_cast<char*>(-1)) {
      segment_.shmid = -1;
      return false;
    }
    segment_.readOnly = False;
    (void)take_error();
    if (!XShmAttach(display_, &segment_) || !take_error_after_sync().empty()) {
      // The server cannot reach our memory: every later grab goes through XGetImage.
      shared_usable_ = false;
      shmdt(segment_.shmaddr);
      segment_.shmaddr = nullptr;
      segment_.shmid = -1;
      return false;
    }
    capacity_ = bytes;
    return true;
  }

  std::string take_error_after_sync() {
    XSync(display_, False);
    return take_error();
  }

  void release_segment() {
    if (capacity_ == 0) return;
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    shmdt(segment_.shmaddr);
    segment_ = XShmSegmentInfo{};
    capacity_ = 0;
  }

  Display* display_;
  std::uint64_t ticket_;
  XShmSegmentInfo segment_{};
  std::size_t capacity_ = 0;  // 0: no segment attached
  bool shared_usable_ = true;
};

// The connection that waits between screenshots. A listing takes it (or opens another when a
// listing on another thread holds it) and gives it back when its monitors are gone.
struct ConnectionPool {
  std::mutex mutex;
  std::unique_ptr<Connection> idle;
};

std::expected<std::shared_ptr<Connection>, std::string> take_connection(
    const std::shared_ptr<ConnectionPool>& pool, const std::optional<std::string>& name) {
  std::unique_ptr<Connection> connection;
  {
    std::lock_guard lock(pool->mutex);
    connection = std::move(pool->idle);
  }
  if (!connection) {
    auto opened = Connection::open(name);
    if (!opened) return std::unexpected(opened.error());
    connection = std::move(*opened);
  }
  std::weak_ptr<ConnectionPool> home = pool;
  return std::shared_ptr<Connection>(connection.release(), [home](Connection* c) {
    std::unique_ptr<Connection> owned(c);
    if (auto pool = home.lock()) {
      std::lock_guard lock(pool->mutex);
      // One waits; a second one, from listings at the same time, is closed.
      if (!pool->idle) pool->idle = std::move(owned);
    }
  });
}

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

// A row of the usual 24-bit TrueColor layout (B, G, R, unused per pixel) as RGBA.
void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi32(0xff), green = _mm_set1_epi32(0xff00);
  const __m128i high = _mm_set1_epi32(0xff0000);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 4 <= pixels; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), low);
    const __m128i b = _mm_and_si128(_mm_slli_epi32(v, 16), high);
    const __m128i out =
        _mm_or_si128(_mm_or_si128(r, b), _mm_or_si128(_mm_and_si128(v, green), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), out);
  }
#endif
  for (; i < pixels; ++i) {
    dst[4 * i] = src[4 * i + 2];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i];
    dst[4 * i + 3] = 255;
  }
}

RgbaImage to_rgba(XImage& image) {
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  std::uint8_t* dst = out.pixels.data();
  if (image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
      image.green_mask == 0xff00 && image.blue_mask == 0xff) {
    const std::size_t row = std::size_t{out.width} * 4;
    for (int y = 0; y < image.height; ++y) {
      bgrx_to_rgba(reinterpret_cast<const std::uint8_t*>(image.data) +
                       static_cast<std::size_t>(y) * image.bytes_per_line,
                   dst + row * static_cast<std::size_t>(y), out.width);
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
    if (auto shared = connection_->grab_shared(x_, y_, width_, height_)) return to_rgba(*shared);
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
    auto connection = take_connection(pool_, display_);
    if (!connection) return std::unexpected(connection.error());
    Display* display = (*connection)->get();
    const Window root = DefaultRootWindow(display);
    // The root window's size now: the connection may be older than the last change of mode,
    // and Xlib's own figure is the one from when it was opened.
    Window unused_root = 0;
    int unused_x = 0, unused_y = 0;
    unsigned root_width = 0, root_height = 0, unused_border = 0, unused_depth = 0;
    if (!XGetGeometry(display, root, &unused_root, &unused_x, &unused_y, &root_width, &root_height,
                      &unused_border, &unused_depth)) {
      return std::unexpected(std::string("cannot read the size of the root window"));
    }
    const int screen_width = static_cast<int>(root_width);
    const int screen_height = static_cast<int>(root_height);

    std::vector<std::unique_ptr<Monitor>> list;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display, &event_base, &error_base) &&
        XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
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
    list.push_back(std::make_unique<X11Monitor>(*connection, 0, 0, root_width, root_height, true));
    return list;
  }

  void release_kept() override {
    std::unique_ptr<Connection> idle;
    {
      std::lock_guard lock(pool_->mutex);
      idle = std::move(pool_->idle);
    }
  }  // closed here, outside the lock; a listing under way keeps its own

 private:
  std::optional<std::string> display_;
  std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>();
};

}  // namespace

std::shared_ptr<MonitorSource> x11_monitor_source(std::optional<std::string> display) {
  return std::make_shared<X11MonitorSource>(std::move(display));
}

}  // namespace tavelo::audio

#include "screen/linux/portal_monitors.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <libportal/portal.h>
#include <sys/stat.h>
#include <unistd.h>

// PipeWire's headers are C written for C: their builders lean on GNU statement expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

namespace tavelo::audio {
namespace {

// The user may take a while over the dialog; a portal that never answers must not hold a capture
// (and screen assist behind it) for ever.
constexpr auto kPortalLimit = std::chrono::minutes(3);
// A monitor's stream delivers its first frame at once; compositors send later ones on change.
constexpr auto kFirstFrameLimit = std::chrono::seconds(5);
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A GLib main context on a thread of its own: libportal answers its asynchronous calls in the
// context they were made from, and the blocking pool's threads run none.
class GlibThread {
 public:
  GlibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      // Whatever was posted last (the teardown) still runs.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }
  ~GlibThread() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GlibThread(const GlibThread&) = delete;
  GlibThread& operator=(const GlibThread&) = delete;

  void post(std::function<void()> job) {
    auto owned = std::make_unique<std::function<void()>>(std::move(job));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        owned.release(), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs `job` there and waits for it.
  void run(const std::function<void()>& job) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      job();
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

void pipewire_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The session's video stream: its own PipeWire loop thread, the newest frame held back from the
// producer until a newer one replaces it, so a capture reads it without copying every frame.
class FrameStream {
 public:
  static std::expected<std::unique_ptr<FrameStream>, std::string> open(int fd, std::uint32_t node) {
    pipewire_init_once();
    auto stream = std::unique_ptr<FrameStream>(new FrameStream());
    if (auto opened = stream->connect(fd, node); !opened) return std::unexpected(opened.error());
    return stream;
  }

  ~FrameStream() {
    if (loop_ == nullptr) return;
    // The held frame goes back first: a producer that keeps its buffers across consumers would
    // otherwise lose one to every consumer that ends.
    pw_thread_loop_lock(loop_);
    if (held_ != nullptr && stream_ != nullptr) pw_stream_queue_buffer(stream_, held_);
    held_ = nullptr;
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  // False once the stream has failed or ended: the session must be opened again.
  bool alive() {
    pw_thread_loop_lock(loop_);
    const bool ok = failure_.empty();
    pw_thread_loop_unlock(loop_);
    return ok;
  }

  std::expected<RgbaImage, std::string> newest_frame() {
    pw_thread_loop_lock(loop_);
    const auto deadline = std::chrono::steady_clock::now() + kFirstFrameLimit;
    while (held_ == nullptr && failure_.empty()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec abstime{};
      pw_thread_loop_get_time(loop_, &abstime, ns);
      pw_thread_loop_timed_wait_full(loop_, &abstime);
    }
    std::expected<RgbaImage, std::string> result = std::unexpected(std::string());
    if (!failure_.empty()) {
      result = std::unexpected(failure_);
    } else if (held_ == nullptr) {
      result = std::unexpected(fmt::format("the screen's stream delivered no frame within {} s",
                                           kFirstFrameLimit.count()));
    } else {
      result = convert(*held_);
    }
    pw_thread_loop_unlock(loop_);
    return result;
  }

 private:
  FrameStream() = default;

  std::expected<void, std::string> connect(int fd, std::uint32_t node) {
    loop_ = pw_thread_loop_new("tavelo-screen", nullptr);
    if (loop_ == nullptr) {
      close(fd);
      return std::unexpected(std::string("cannot make PipeWire's loop"));
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) {
      close(fd);
      return std::unexpected(std::string("cannot make PipeWire's context"));
    }
    if (pw_thread_loop_start(loop_) < 0) {
      close(fd);
      return std::unexpected(std::string("cannot start PipeWire's loop"));
    }
    pw_thread_loop_lock(loop_);
    auto result = connect_locked(fd, node);
    pw_thread_loop_unlock(loop_);
    return result;
  }

  std::expected<void, std::string> connect_locked(int fd, std::uint32_t node) {
    // The context owns the descriptor from here on, also when connecting fails.
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
    if (core_ == nullptr) {
      return std::unexpected(
          fmt::format("cannot connect to the portal's PipeWire remote: {}", std::strerror(errno)));
    }
    pw_core_add_listener(core_, &core_listener_, &kCoreEvents, this);
    stream_ = pw_stream_new(core_, "Tavelo screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (stream_ == nullptr) {
      return std::unexpected(
          fmt::format("cannot make a PipeWire stream: {}", std::strerror(errno)));
    }
    pw_stream_add_listener(stream_, &stream_listener_, &kStreamEvents, this);

    std::uint8_t buffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[1] = {enum_format(builder)};
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    if (rc < 0) {
      return std::unexpected(
          fmt::format("cannot connect to the screen's stream {}: {}", node, std::strerror(-rc)));
    }
    return {};
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
  // Uncompressed frames with 8-bit channels in one of the layouts compositors offer in memory.
  static const spa_pod* enum_format(spa_pod_builder& b) {
    spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  }

  static const spa_pod* buffers_param(spa_pod_builder& b) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  }
#pragma GCC diagnostic pop

  // The callbacks run on the loop's thread with the loop's lock held.
  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<FrameStream*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->format_ = info.format;
    self->width_ = info.size.width;
    self->height_ = info.size.height;
    std::uint8_t buffer[256];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, buffer, sizeof buffer);
    const spa_pod* params[1] = {buffers_param(builder)};
    pw_stream_update_params(self->stream_, params, 1);
  }

  static void on_process(void* data) {
    auto* self = static_cast<FrameStream*>(data);
    // Only the newest frame matters: older ones go back to the producer at once.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
      if (newest != nullptr) pw_stream_queue_buffer(self->stream_, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    if (!usable(*newest)) {
      // Compositors send empty buffers when only the cursor moved: the held frame stays.
      pw_stream_queue_buffer(self->stream_, newest);
      return;
    }
    if (self->held_ != nullptr) pw_stream_queue_buffer(self->stream_, self->held_);
    self->held_ = newest;
    pw_thread_loop_signal(self->loop_, false);
  }

  static void on_remove_buffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<FrameStream*>(data);
    if (self->held_ == buffer) self->held_ = nullptr;
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state,
                               const char* error) {
    auto* self = static_cast<FrameStream*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      self->fail(fmt::format("the screen's stream failed: {}", error != nullptr ? error : "?"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
      self->fail("the screen's stream ended");
    }
  }

  static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<FrameStream*>(data);
    if (id == PW_ID_CORE) {
      self->fail(fmt::format("the portal's PipeWire remote failed: {} ({})",
                             message != nullptr ? message : "?", std::strerror(-res)));
    }
  }

  void fail(std::string text) {
    if (failure_.empty()) failure_ = std::move(text);
    pw_thread_loop_signal(loop_, false);
  }

  static bool usable(const pw_buffer& b) {
    const spa_buffer* buf = b.buffer;
    if (buf == nullptr || buf->n_datas < 1 || buf->datas[0].data == nullptr) return false;
    const spa_chunk* chunk = buf->datas[0].chunk;
    return chunk != nullptr && chunk->size > 0 && (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
  }

  std::expected<RgbaImage, std::string> convert(const pw_buffer& b) const {
    const spa_data& d = b.buffer->datas[0];
    const std::uint32_t stride =
        d.chunk->stride > 0 ? static_cast<std::uint32_t>(d.chunk->stride) : width_ * 4;
    const std::uint64_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    const std::uint64_t needed = static_cast<std::uint64_t>(stride) * (height_ - 1) + width_ * 4ull;
    if (width_ == 0 || height_ == 0 || stride < width_ * 4 || offset + needed > d.maxsize) {
      return std::unexpected(
          fmt::format("the screen's stream gave a frame of {} bytes with stride {} for {}x{}",
                      d.maxsize, stride, width_, height_));
    }
    int r = 0, g = 1, bl = 2;
    switch (format_) {
      case SPA_VIDEO_FORMAT_RGBx:
      case SPA_VIDEO_FORMAT_RGBA:
        break;
      case SPA_VIDEO_FORMAT_BGRx:
      case SPA_VIDEO_FORMAT_BGRA:
        r = 2;
        bl = 0;
        break;
      default:
        return std::unexpected(fmt::format("the screen's stream has the unexpected format {}",
                                           static_cast<int>(format_)));
    }
    RgbaImage image;
    image.width = width_;
    image.height = height_;
    image.pixels.resize(static_cast<std::size_t>(width_) * height_ * 4);
    const auto* base = static_cast<const std::uint8_t*>(d.data) + offset;
    std::uint8_t* dst = image.pixels.data();
    for (std::uint32_t y = 0; y < height_; ++y) {
      const std::uint8_t* src = base + static_cast<std::size_t>(y) * stride;
      for (std::uint32_t x = 0; x < width_; ++x, src += 4, dst += 4) {
        dst[0] = src[r];
        dst[1] = src[g];
        dst[2] = src[bl];
        dst[3] = 255;
      }
    }
    return image;
  }

  static constexpr pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.remove_buffer = on_remove_buffer;
    e.process = on_process;
    return e;
  }();
  static constexpr pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
  }();

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_listener_{};
  spa_hook stream_listener_{};
  // Under the loop's lock:
  pw_buffer* held_ = nullptr;
  std::string failure_;
  spa_video_format format_ = SPA_VIDEO_FORMAT_UNKNOWN;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

std::optional<std::string> read_token(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string token;
  if (!in || !std::getline(in, token) || token.empty()) return std::nullopt;
  return token;
}

// Written beside and renamed over, so a crash leaves the old token or the new one; readable by
// the user alone.
void store_token(const std::filesystem::path& file, const std::optional<std::string>& token) {
  std::error_code ec;
  if (!token) {
    std::filesystem::remove(file, ec);
    return;
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  const auto temporary = file.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = *token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::filesystem::remove(temporary, ec);
  }
}

// One started screen-cast session: the portal's side (on the GLib thread) and the stream.
struct Session {
  XdpSession* session = nullptr;  // touched on the GLib thread only
  guint closed_watch = 0;         // likewise
  std::unique_ptr<FrameStream> stream;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
};

class PortalScreen : public std::enable_shared_from_this<PortalScreen> {
 public:
  PortalScreen(std::filesystem::path token_file, AskingUser asking)
      : token_file_(std::move(token_file)), asking_(std::move(asking)) {}

  ~PortalScreen() {
    drop_session();
    glib_.run([this] {
      if (portal_ != nullptr) g_object_unref(portal_);
      bus_.reset();
    });
  }
  PortalScreen(const PortalScreen&) = delete;
  PortalScreen& operator=(const PortalScreen&) = delete;

  std::expected<RgbaImage, std::string> capture() {
    std::lock_guard lock(mutex_);
    if (refused_) return std::unexpected(*refused_);
    if (!current_ || current_->closed->load() || !current_->stream->alive()) {
      drop_session();
      auto started = start_session();
      if (!started) return std::unexpected(started.error());
    }
    return current_->stream->newest_frame();
  }

 private:
  struct Outcome {
    XdpSession* session = nullptr;
    std::string error;
    bool cancelled = false;
    std::optional<std::string> token;
    std::optional<std::uint32_t> node;
    int fd = -1;
    guint closed_watch = 0;
  };

  // What an asynchronous chain on the GLib thread hands back to the waiting capture.
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Outcome> outcome;
    GPtr<GCancellable> cancellable{g_cancellable_new()};
    std::shared_ptr<std::atomic<bool>> closed;
    GDBusConnection* bus = nullptr;
    guint watch = 0;  // set on the GLib thread before `finish`
    void finish(Outcome o) {
      std::lock_guard lock(mutex);
      o.closed_watch = watch;
      outcome = std::move(o);
      cv.notify_all();
    }
  };

  void drop_session() {
    if (!current_) return;
    current_->stream.reset();
    XdpSession* session = current_->session;
    const guint watch = current_->closed_watch;
    current_.reset();
    glib_.post([this, session, watch] {
      if (watch != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), watch);
      if (session != nullptr) {
        xdp_session_close(session);
        g_object_unref(session);
      }
    });
  }

  std::expected<void, std::string> start_session() {
    auto pending = std::make_shared<Pending>();
    pending->closed = std::make_shared<std::atomic<bool>>(false);
    const std::optional<std::string> token = read_token(token_file_);
    // The desktop may show its dialog for the session: the user must see it until it is answered.
    if (asking_) asking_(true);
    struct AnswerEnd {
      const AskingUser& asking;
      ~AnswerEnd() {
        if (asking) asking(false);
      }
    } answer_end{asking_};
    glib_.post([this, pending, token] { begin(pending, token); });

    std::unique_lock lock(pending->mutex);
    if (!pending->cv.wait_for(lock, kPortalLimit, [&] { return pending->outcome.has_value(); })) {
      lock.unlock();
      g_cancellable_cancel(pending->cancellable.get());
      return std::unexpected(fmt::format("the desktop's portal gave no answer within {} s",
                                         std::chrono::seconds(kPortalLimit).count()));
    }
    Outcome outcome = std::move(*pending->outcome);
    lock.unlock();

    auto session = std::make_unique<Session>();
    session->session = outcome.session;
    session->closed_watch = outcome.closed_watch;
    session->closed = pending->closed;
    if (!outcome.error.empty()) {
      if (outcome.cancelled) refused_ = outcome.error;
      current_ = std::move(session);
      drop_session();
      return std::unexpected(outcome.error);
    }
    // The portal's tokens serve once: each start hands out the next one.
    store_token(token_file_, outcome.token);
    auto stream = FrameStream::open(outcome.fd, *outcome.node);
    current_ = std::move(session);
    if (!stream) {
      drop_session();
      return std::unexpected(stream.error());
    }
    current_->stream = std::move(*stream);
    return {};
  }

  // On the GLib thread: CreateSession and SelectSources (libportal makes both calls), then Start,
  // then the PipeWire remote.
  void begin(const std::shared_ptr<Pending>& pending, const std::optional<std::string>& token) {
    if (portal_ == nullptr) {
      GError* raw = nullptr;
      // libportal cannot report a missing session bus; ask for it first.
      bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
      if (!bus_) {
        ErrorPtr error(raw);
        pending->finish(Outcome{.error = error ? error->message : "no session bus"});
        return;
      }
      portal_ = xdp_portal_new();
    }
    pending->bus = bus_.get();
    auto* hold = new std::shared_ptr<Pending>(pending);
    xdp_portal_create_screencast_session(
        portal_, XDP_OUTPUT_MONITOR, XDP_SCREENCAST_FLAG_NONE, XDP_CURSOR_MODE_HIDDEN,
        XDP_PERSIST_MODE_PERSISTENT, token ? token->c_str() : nullptr, pending->cancellable.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Pending>> held(
              static_cast<std::shared_ptr<Pending>*>(data));
          GError* raw = nullptr;
          XdpSession* session =
              xdp_portal_create_screencast_session_finish(XDP_PORTAL(source), result, &raw);
          if (session == nullptr) {
            (*held)->finish(failure(raw));
            return;
          }
          started(std::move(*held), session);
        },
        hold);
  }

  static Outcome failure(GError* raw, XdpSession* session = nullptr) {
    ErrorPtr error(raw);
    Outcome o;
    o.session = session;
    o.error = error ? error->message : "the portal failed without a reason";
    o.cancelled = error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
    return o;
  }

  static void started(std::shared_ptr<Pending> pending, XdpSession* session) {
    // The desktop may end the session at any time (the user stops sharing). libportal's own
    // "closed" was not seen to fire with Debian 12's libportal and GLib although the portal's
    // Session.Closed arrived, so that signal is watched here as well; this source has one
    // session at a time, so any Closed of a portal session on this connection ends it. Only the
    // portal's own: GDBus follows the name's owner, so no other program can end the sharing.
    const guint watch = g_dbus_connection_signal_subscribe(
        pending->bus, kPortalName, "org.freedesktop.portal.Session", "Closed", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
            GVariant*, gpointer data) {
          if (g_str_has_prefix(path, "/org/freedesktop/portal/desktop/session/")) {
            (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(true);
          }
        },
        new std::shared_ptr<std::atomic<bool>>(pending->closed),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
    pending->watch = watch;
    g_signal_connect_data(
        session, "closed", G_CALLBACK(+[](XdpSession*, gpointer data) {
          static_cast<std::atomic<bool>*>(data)->store(true);
        }),
        new std::shared_ptr<std::atomic<bool>>(pending->closed),
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data);
        },
        G_CONNECT_DEFAULT);
    auto* hold = new std::shared_ptr<Pending>(std::move(pending));
    GCancellable* cancellable = (*hold)->cancellable.get();
    xdp_session_start(
        session, nullptr, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Pending>> held(
              static_cast<std::shared_ptr<Pending>*>(data));
          auto* session = XDP_SESSION(source);
          GError* raw = nullptr;
          if (!xdp_session_start_finish(session, result, &raw)) {
            (*held)->finish(failure(raw, session));
            return;
          }
          (*held)->finish(opened(session));
        },
        hold);
  }

  static Outcome opened(XdpSession* session) {
    Outcome o;
    o.session = session;
    if (char* token = xdp_session_get_restore_token(session)) {
      o.token = token;
      g_free(token);
    }
    // a(ua{sv}): each stream's PipeWire node and its properties; the one monitor picked is first.
    if (GVariant* streams = xdp_session_get_streams(session)) {
      GVariantIter iter;
      g_variant_iter_init(&iter, streams);
      std::uint32_t node = 0;
      GVariant* properties = nullptr;
      if (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
        o.node = node;
        g_variant_unref(properties);
      }
    }
    if (!o.node) {
      o.error = "the portal started the session without a stream";
      return o;
    }
    o.fd = xdp_session_open_pipewire_remote(session);
    if (o.fd < 0) o.error = "the portal gave no PipeWire remote";
    return o;
  }

  const std::filesystem::path token_file_;
  const AskingUser asking_;
  GlibThread glib_;
  XdpPortal* portal_ = nullptr;  // made and used on the GLib thread
  GPtr<GDBusConnection> bus_;    // likewise
  std::mutex mutex_;             // one capture, and one session start, at a time
  std::unique_ptr<Session> current_;
  std::optional<std::string> refused_;
};

class PortalMonitor final : public Monitor {
 public:
  explicit PortalMonitor(std::shared_ptr<PortalScreen> screen) : screen_(std::move(screen)) {}
  // The monitor the user picked is the one to capture.
  std::expected<bool, std::string> is_primary() override { return true; }
  std::expected<RgbaImage, std::string> capture_image() override { return screen_->capture(); }

 private:
  std::shared_ptr<PortalScreen> screen_;
};

class PortalMonitorSource final : public MonitorSource {
 public:
  PortalMonitorSource(std::filesystem::path token_file, AskingUser asking)
      : screen_(std::make_shared<PortalScreen>(std::move(token_file), std::move(asking))) {}

  // The picked monitor is known only once the session runs; asking for it belongs to the
  // capture, whose failure is the capture's ("Failed to capture screen: ").
  std::expected<std::vector<std::unique_ptr<Monitor>>, std::string> monitors() override {
    std::vector<std::unique_ptr<Monitor>> list;
    list.push_back(std::make_unique<PortalMonitor>(screen_));
    return list;
  }

 private:
  std::shared_ptr<PortalScreen> screen_;
};

}  // namespace

bool wayland_session(std::string_view wayland_display, std::string_view session_type) {
  return !wayland_display.empty() || session_type == "wayland";
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return wayland_session(display != nullptr ? display : "", type != nullptr ? type : "");
}

std::filesystem::path portal_restore_token_file(std::string_view app_identifier) {
  return std::filesystem::path(g_get_user_config_dir()) / std::string(app_identifier) /
         "screencast-restore-token";
}

std::shared_ptr<MonitorSource> portal_monitor_source(std::filesystem::path token_file,
                                                     AskingUser asking) {
  return std::make_shared<PortalMonitorSource>(std::move(token_file), std::move(asking));
}

}  // namespace tavelo::audio

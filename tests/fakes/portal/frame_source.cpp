// A monitor's video for the tests: a PipeWire video source node that sends frames of known
// colours, as a compositor's screen-cast stream does.
//
//   tavelo_frame_source [WIDTH HEIGHT]     (default 2560 1440)
//
// The upper half is red on the left and green on the right, the lower half blue; SIGUSR1 swaps
// the upper half's two colours, so a test can tell a live stream from a stale frame. The node's
// id is printed as "node <id>" on standard output once the node exists.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kRed{220, 40, 30};
constexpr Rgb kGreen{30, 170, 60};
constexpr Rgb kBlue{40, 60, 200};

// Shared by all callbacks through the user-data pointer. width and height keep their defaults
// unless main() is given both arguments.
struct Source {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* timer = nullptr;
  std::uint32_t width = 2560;
  std::uint32_t height = 1440;
  bool swapped = false;
  bool announced = false;
};

// Byte order is blue, green, red, then a padding byte set to 0xff.
void put(std::uint8_t* p, Rgb c) {  // BGRx
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
  p[3] = 0xff;
}

// Runs each time the timer triggers processing. A buffer with no mapped memory is handed back
// unfilled.
void on_process(void* data) {
  auto* s = static_cast<Source*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data == nullptr) {
    pw_stream_queue_buffer(s->stream, b);
    return;
  }
  // Four bytes per pixel and no row padding: at 2560 wide a row is 10240 bytes, and a 1440-row
  // frame is 14,745,600 bytes.
  const std::uint32_t stride = s->width * 4;
  const Rgb left = s->swapped ? kGreen : kRed;
  const Rgb right = s->swapped ? kRed : kGreen;
  auto* base = static_cast<std::uint8_t*>(d.data);
  for (std::uint32_t y = 0; y < s->height; ++y) {
    std::uint8_t* row = base + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < s->width; ++x) {
      // The split is at width / 2, so with an odd width the right colour gets the extra column:
      // for a width of 5, columns 0 and 1 are left and 2 to 4 are right.
      put(row + x * 4, y < s->height / 2 ? (x < s->width / 2 ? left : right) : kBlue);
    }
  }
  // The chunk tells the consumer where the frame starts and how many bytes are valid.
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<std::int32_t>(stride);
  d.chunk->size = stride * s->height;
  pw_stream_queue_buffer(s->stream, b);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
// Once a format is fixed, this asks for 2 to 8 buffers (4 preferred), each one block holding
// exactly one frame at the stride from on_process, in memfd memory.
void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Source*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  std::uint8_t buffer[256];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer, sizeof buffer);
  const int stride = static_cast<int>(s->width * 4);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
      SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * static_cast<int>(s->height)),
      SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
  pw_stream_update_params(s->stream, params, 1);
}

// The only format offered: BGRx at the chosen size, at 10 frames a second.
const spa_pod* format(spa_pod_builder& b, const Source& s) {
  spa_rectangle size{s.width, s.height};
  spa_fraction rate{10, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}
#pragma GCC diagnostic pop

// A stream error quits the loop, so the process exits. The node id is printed once, at the first
// paused or streaming state, and `announced` keeps later state changes from printing it again.
void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<Source*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    std::fprintf(stderr, "frame source: stream error: %s\n", error != nullptr ? error : "?");
    pw_main_loop_quit(s->loop);
    return;
  }
  if (!s->announced && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
    s->announced = true;
    std::printf("node %u\n", pw_stream_get_node_id(s->stream));
    std::fflush(stdout);
  }
}

void on_timer(void* data, std::uint64_t) {
  auto* s = static_cast<Source*>(data);
  pw_stream_trigger_process(s->stream);
}

// Signals are delivered through the loop, so the flag flips between frames on the loop thread
// rather than inside a signal handler.
void on_swap(void* data, int) { static_cast<Source*>(data)->swapped ^= true; }
void on_quit(void* data, int) { pw_main_loop_quit(static_cast<Source*>(data)->loop); }

}  // namespace

// Only exactly two arguments replace the size; any other count keeps 2560 by 1440. A non-numeric
// argument parses as 0.
int main(int argc, char** argv) {
  Source s;
  if (argc == 3) {
    s.width = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    s.height = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  }
  pw_init(&argc, &argv);
  s.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(s.loop);
  pw_loop_add_signal(loop, SIGUSR1, on_swap, &s);
  pw_loop_add_signal(loop, SIGTERM, on_quit, &s);
  pw_loop_add_signal(loop, SIGINT, on_quit, &s);

  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  // With the driver flag below, this stream sets the timing itself, so frames are produced only
  // when the timer calls pw_stream_trigger_process.
  s.stream =
      pw_stream_new_simple(loop, "tavelo-test-screen",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME,
                                             "tavelo-test-screen", nullptr),
                           &events, &s);
  std::uint8_t buffer[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer, sizeof buffer);
  const spa_pod* params[1] = {format(b, s)};
  if (pw_stream_connect(
          s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
          1) < 0) {
    std::fprintf(stderr, "frame source: cannot connect the stream\n");
    return 1;
  }
  // Ten frames a second, as a compositor sends them while the screen changes.
  s.timer = pw_loop_add_timer(loop, on_timer, &s);
  // The first tick comes after 100 ms, then one every 100 ms.
  timespec first{0, 100'000'000}, every{0, 100'000'000};
  pw_loop_update_timer(loop, s.timer, &first, &every, false);

  // Runs until SIGTERM, SIGINT or a stream error quits the loop; the stream is destroyed before
  // the loop it was created on.
  pw_main_loop_run(s.loop);
  pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.loop);
  pw_deinit();
  return 0;
}

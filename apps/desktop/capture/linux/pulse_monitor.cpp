// The system-audio stream layer on PulseAudio: the monitor of the default sink, followed as the
// default sink changes.
//
// Who blocks, and where callbacks run:
// - shareable_content() and start_capture() each connect to the server (never spawning one) and
//   wait on the calling thread for its answers; shareable_content() disconnects again at once.
// - A started stream has a main loop with a thread of its own (pulse_loop.hpp), which looks at
//   the server at most once every 20 ms and then takes every piece of the recording that came
//   meanwhile. The output handler and the error handler run on that loop's thread, with the
//   loop's lock held, one call at a time; they must not call back into this layer. So do the
//   server-change callbacks that move the stream to the new default sink's monitor; they never
//   wait.
// - stop_capture() and the destructor take the loop's lock, disconnect the stream and the context
//   and free the loop (joining its thread), so no handler runs after they return.

#include "capture/linux/pulse_monitor.hpp"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "capture/linux/pulse_handles.hpp"
#include "capture/linux/pulse_loop.hpp"
#include "diag/log.hpp"

namespace tavelo::audio {

namespace {

using pulse::LoopLock;

constexpr const char* kClientName = "Tavelo";
constexpr const char* kStreamName = "Tavelo system audio";
constexpr std::string_view kTarget = "pulse";
constexpr std::uint32_t kFragmentBytes = 320 * sizeof(float);  // 20 ms at 16 kHz mono
// The feeder takes the ring every 20 ms: looking at the server more often only costs wake-ups.
constexpr std::chrono::milliseconds kLoopPeriod{20};

// A connected context on a running main loop of its own. Every use of the context happens with the
// loop's lock held.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open() {
    auto c = std::make_unique<Connection>();
    c->loop_ = pulse::PacedLoop::create(kLoopPeriod);
    if (!c->loop_) return std::unexpected(std::string("cannot create the PulseAudio main loop"));
    c->context_.reset(pa_context_new(c->loop_->api(), kClientName));
    if (!c->context_) return std::unexpected(std::string("cannot create the PulseAudio context"));
    pa_context_set_state_callback(c->context(), &Connection::on_context_state, c.get());
    if (pa_context_connect(c->context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(c->error_text());
    if (!c->loop_->start())
      return std::unexpected(std::string("cannot start the PulseAudio main loop"));
    LoopLock lock(c->loop());
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(c->context());
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(c->error_text());
      c->loop()->wait();
    }
    return c;
  }

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (context_ && loop_) {
      LoopLock lock(loop());
      context_.reset();
    }
    // loop_ goes last: freeing it stops its thread.
  }

  pulse::PacedLoop* loop() const { return loop_.get(); }
  pa_context* context() const { return context_.get(); }
  std::string error_text() const { return pa_strerror(pa_context_errno(context())); }

  // Waits for an operation (the loop's lock held); false when the context failed.
  bool wait_for(pa_operation* started) {
    pulse::Operation op(started);
    if (!op) return false;
    while (pa_operation_get_state(op.get()) == PA_OPERATION_RUNNING) loop()->wait();
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(context()));
  }

 private:
  static void on_context_state(pa_context*, void* self) {
    static_cast<Connection*>(self)->loop()->signal();
  }

  std::unique_ptr<pulse::PacedLoop> loop_;  // declared first, freed last
  pulse::Context context_;
};

struct SinkLookup {
  Connection* connection;
  std::string default_sink;
  bool found = false;
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string monitor;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
  auto* lookup = static_cast<SinkLookup*>(data);
  if (info && info->default_sink_name) lookup->default_sink = info->default_sink_name;
  lookup->connection->loop()->signal();
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* data) {
  auto* lookup = static_cast<SinkLookup*>(data);
  if (eol == 0 && info && !lookup->found) {
    lookup->found = true;
    lookup->index = info->index;
    if (info->name) lookup->name = info->name;
    if (info->monitor_source_name) lookup->monitor = info->monitor_source_name;
  }
  lookup->connection->loop()->signal();
}

// The sink with this index, or the default sink without one (not found when the server has no
// default sink).
std::expected<SinkLookup, std::string> find_sink(Connection& c,
                                                 std::optional<std::uint32_t> index) {
  SinkLookup lookup{&c};
  if (!index) {
    if (!c.wait_for(pa_context_get_server_info(c.context(), &on_server_info, &lookup)))
      return std::unexpected(c.error_text());
    if (lookup.default_sink.empty()) return lookup;
  }
  pa_operation* op =
      index ? pa_context_get_sink_info_by_index(c.context(), *index, &on_sink_info, &lookup)
            : pa_context_get_sink_info_by_name(c.context(), lookup.default_sink.c_str(),
                                               &on_sink_info, &lookup);
  if (!c.wait_for(op)) return std::unexpected(c.error_text());
  return lookup;
}

class MonitorStream : public SystemAudioStream {
 public:
  MonitorStream(ContentFilter filter, StreamConfiguration config, StreamErrorHandler on_error,
                std::shared_ptr<StreamOutput> output)
      : filter_(std::move(filter)),
        config_(config),
        on_error_(std::move(on_error)),
        output_(std::move(output)) {}

  ~MonitorStream() override { close(); }

  std::expected<void, std::string> start_capture() override {
    if (connection_) return {};
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    if (auto connected = connect_record(**connection); !connected) return connected;
    connection_ = std::move(*connection);
    return {};
  }

  std::expected<void, std::string> stop_capture() override {
    close();
    return {};
  }

 private:
  // Creates the record stream on the chosen sink's monitor, waits until it runs, and from then on
  // follows the default sink.
  std::expected<void, std::string> connect_record(Connection& c) {
    LoopLock lock(c.loop());
    loop_ = c.loop();
    auto sink = find_sink(c, filter_.display.display_id);
    if (!sink) return std::unexpected(sink.error());
    if (!sink->found || sink->monitor.empty())
      return std::unexpected(fmt::format("no sink with index {}", filter_.display.display_id));
    sink_name_ = sink->name;

    auto stream = record_on(c.context(), sink->monitor);
    if (!stream) return std::unexpected(stream.error());
    for (;;) {
      const pa_stream_state_t state = pa_stream_get_state(stream->get());
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(c.error_text());
      c.loop()->wait();
    }
    stream_ = std::move(*stream);
    ready_ = true;

    // Server changes include a new default sink.
    pa_context_set_subscribe_callback(c.context(), &MonitorStream::on_server_event, this);
    pulse::Operation subscribed(
        pa_context_subscribe(c.context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
    if (!subscribed) {
      std::string text = c.error_text();
      ready_ = false;
      stream_.reset();  // with the lock held, before the connection goes
      return std::unexpected(text);
    }
    return {};
  }

  // A record stream on a monitor source (the loop's lock held). It is not pinned to the source:
  // the server may move it, and so does this layer when the default sink changes.
  std::expected<pulse::Stream, std::string> record_on(pa_context* context,
                                                      const std::string& monitor) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config_.sample_rate,
                              static_cast<std::uint8_t>(config_.channel_count)};
    if (!pa_sample_spec_valid(&spec))
      return std::unexpected(std::string("invalid sample specification"));
    pulse::Stream stream(pa_stream_new(context, kStreamName, &spec, nullptr));
    if (!stream) return std::unexpected(pa_strerror(pa_context_errno(context)));
    pa_stream_set_state_callback(stream.get(), &MonitorStream::on_state, this);
    pa_stream_set_read_callback(stream.get(), &MonitorStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFragmentBytes;
    if (pa_stream_connect_record(stream.get(), monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) <
        0)
      return std::unexpected(pa_strerror(pa_context_errno(context)));
    return stream;
  }

  static void on_server_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                              void* data) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    pulse::Operation(pa_context_get_server_info(context, &MonitorStream::on_server_info, data));
  }

  static void on_server_info(pa_context* context, const pa_server_info* info, void* data) {
    auto* self = static_cast<MonitorStream*>(data);
    if (self->closing_ || !info || !info->default_sink_name) return;
    if (self->sink_name_ == info->default_sink_name) return;
    pulse::Operation(pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                      &MonitorStream::on_default_sink, data));
  }

  static void on_default_sink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<MonitorStream*>(data);
    if (eol != 0 || !info || !info->name || !info->monitor_source_name || self->closing_) return;
    if (self->sink_name_ == info->name) return;
    self->sink_name_ = info->name;
    self->monitor_ = info->monitor_source_name;
    diag::log_info(kTarget, fmt::format("following the default sink {}", self->sink_name_));
    if (!self->stream_) return;
    pulse::Operation(pa_context_move_source_output_by_name(
        context, pa_stream_get_index(self->stream_.get()), self->monitor_.c_str(),
        &MonitorStream::on_moved, data));
  }

  // A server that will not move the stream gets a new one on the new monitor in its place.
  static void on_moved(pa_context* context, int success, void* data) {
    auto* self = static_cast<MonitorStream*>(data);
    if (success || self->closing_) return;
    auto stream = self->record_on(context, self->monitor_);
    if (!stream) {
      self->report(stream.error());
      return;
    }
    self->stream_ = std::move(*stream);  // the old one is released
  }

  void report(const std::string& text) {
    if (reported_) return;
    reported_ = true;
    on_error_(text);
  }

  static void on_state(pa_stream* stream, void* data) {
    auto* self = static_cast<MonitorStream*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (self->ready_ && !self->closing_ &&
        (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
      self->report(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    self->loop_->signal();
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* self = static_cast<MonitorStream*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) break;
      if (bytes) {  // a hole in the record (no data) carries nothing to deliver
        SampleBuffer buffer;
        buffer.audio_buffer_list = AudioBufferList{{AudioBuffer{
            1, static_cast<std::uint32_t>(size), static_cast<const std::byte*>(bytes)}}};
        self->output_->did_output_sample_buffer(buffer, OutputKind::Audio);
      }
      pa_stream_drop(stream);
    }
  }

  void close() {
    if (!connection_) return;
    {
      LoopLock lock(connection_->loop());
      closing_ = true;
      stream_.reset();
    }
    connection_.reset();  // stops the loop: no handler runs after this
  }

  ContentFilter filter_;
  StreamConfiguration config_;
  StreamErrorHandler on_error_;
  std::shared_ptr<StreamOutput> output_;
  std::unique_ptr<Connection> connection_;
  pulse::PacedLoop* loop_ = nullptr;
  // Everything below is used with the loop's lock held.
  pulse::Stream stream_;
  std::string sink_name_;  // the sink whose monitor is recorded
  std::string monitor_;
  bool ready_ = false;
  bool closing_ = false;
  bool reported_ = false;
};

class PulseMonitorSource : public SystemAudioSource {
 public:
  std::expected<ShareableContent, std::string> shareable_content() override {
    auto connection = Connection::open();
    if (!connection) return std::unexpected(connection.error());
    LoopLock lock((*connection)->loop());
    auto sink = find_sink(**connection, std::nullopt);
    if (!sink) return std::unexpected(sink.error());
    ShareableContent content;
    // The default sink stands for the one display whose sound is wanted; it has no pixels.
    if (sink->found) content.displays.push_back(Display{0, 0, sink->index});
    return content;
  }

  std::unique_ptr<SystemAudioStream> create_stream(
      const ContentFilter& filter, const StreamConfiguration& config, StreamErrorHandler on_error,
      std::shared_ptr<StreamOutput> audio_output) override {
    // Recorded as 32-bit float at the configuration's rate and channel count; the pixel size and
    // the process filter have no meaning for a sink's monitor.
    return std::make_unique<MonitorStream>(filter, config, std::move(on_error),
                                           std::move(audio_output));
  }
};

}  // namespace

std::shared_ptr<SystemAudioSource> pulse_monitor_source() {
  return std::make_shared<PulseMonitorSource>();
}

}  // namespace tavelo::audio

#pragma once
// Owning handles for the pulse API's objects. A context, a stream and an operation belong to a
// main loop with a thread of its own (pulse_loop.hpp): release them with the loop's lock held (or
// before the loop runs); the loop itself is freed last, which stops its thread.

#include <pulse/pulseaudio.h>

#include <memory>

namespace tavelo::audio::pulse {

struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
using Context = std::unique_ptr<pa_context, ContextRelease>;

// A stream is disconnected as it goes, and its callbacks never run again.
struct StreamRelease {
  void operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
using Stream = std::unique_ptr<pa_stream, StreamRelease>;

struct OperationUnref {
  void operator()(pa_operation* op) const { pa_operation_unref(op); }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

}  // namespace tavelo::audio::pulse

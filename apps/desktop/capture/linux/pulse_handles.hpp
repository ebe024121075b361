#pragma once
// Owning handles for the pulse API's objects. A context, a stream and an operation belong to a
// threaded main loop: release them with the loop's lock held (or before the loop runs); the loop
// itself is freed last, which stops its thread.

#include <pulse/pulseaudio.h>

#include <memory>

namespace tavelo::audio::pulse {

struct LoopFree {
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};
using Loop = std::unique_ptr<pa_threaded_mainloop, LoopFree>;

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

// Holds a loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace tavelo::audio::pulse

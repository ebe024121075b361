#pragma once
// The two audio-capture slots that start-up fills and commands receive by type: each an optional
// capture behind an asynchronous read-write lock, empty for the life of the process when the
// capture could not be created. Callers take the slot's lock before any of the capture's own.

#include <optional>
#include <string_view>

#include "capture/mic_capture.hpp"
#include "capture/sck_capture.hpp"
#include "core/shared_objects.hpp"
#include "runtime/async_rwlock.hpp"

namespace tavelo::app {

using MicCaptureSlot = runtime::RwLocked<std::optional<audio::MicCapture>>;
using SystemCaptureSlot = runtime::RwLocked<std::optional<audio::SCKSystemAudioCapture>>;

template <>
struct SharedName<MicCaptureSlot> {
  static constexpr std::string_view value = "micCapture";
};
template <>
struct SharedName<SystemCaptureSlot> {
  static constexpr std::string_view value = "systemCapture";
};

}  // namespace tavelo::app

#pragma once
// The two speech-streamer slots: each one shared slot holding an optional DeepgramStreamer behind
// an asynchronous read-write lock. They hold the same content but are two types, because commands
// receive shared objects by type. Start-up makes both empty; only starting and stopping live
// transcription writes them, the audio feeders read them at every tick.

#include <memory>
#include <optional>
#include <string_view>

#include "core/shared_objects.hpp"
#include "runtime/async_rwlock.hpp"
#include "speech/deepgram.hpp"

namespace tavelo::app {

using StreamerSlot = runtime::RwLocked<std::optional<audio::DeepgramStreamer>>;

// A new, empty slot.
inline std::shared_ptr<StreamerSlot> create_deepgram_streamer() {
  return std::make_shared<StreamerSlot>();
}

struct MicDeepgramStreamer {
  explicit MicDeepgramStreamer(std::shared_ptr<StreamerSlot> s = create_deepgram_streamer())
      : slot(std::move(s)) {}
  std::shared_ptr<StreamerSlot> slot;
};

struct SystemDeepgramStreamer {
  explicit SystemDeepgramStreamer(std::shared_ptr<StreamerSlot> s = create_deepgram_streamer())
      : slot(std::move(s)) {}
  std::shared_ptr<StreamerSlot> slot;
};

template <>
struct SharedName<MicDeepgramStreamer> {
  static constexpr std::string_view value = "deepgramStreamer";
};
template <>
struct SharedName<SystemDeepgramStreamer> {
  static constexpr std::string_view value = "deepgramSystemStreamer";
};

}  // namespace tavelo::app

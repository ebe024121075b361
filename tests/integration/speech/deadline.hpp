#pragma once
// Hang detection and a shorter send deadline for the tests of a service that stops reading.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "runtime/runtime.hpp"
#include "speech/deepgram.hpp"

namespace tavelo::transcription_test {

// Runs the task on the runtime and waits for it up to `timeout`: none when it is still waiting
// then (a hang; the task is left to itself).
template <typename T>
std::optional<T> run_within(runtime::Task<T> task, std::chrono::milliseconds timeout) {
  auto wrap = [](runtime::Task<T> inner) -> runtime::Task<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  auto result = boost::asio::co_spawn(runtime::global().executor(), wrap(std::move(task)),
                                      boost::asio::use_future);
  if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The streamers started while it lives give up a send after `timeout`; the settings from before
// come back at its end.
class SendDeadline {
 public:
  explicit SendDeadline(std::chrono::milliseconds timeout) : saved_(audio::stream_settings()) {
    audio::StreamSettings shorter = saved_;
    shorter.send_timeout = timeout;
    audio::set_stream_settings(shorter);
  }
  ~SendDeadline() { audio::set_stream_settings(saved_); }
  SendDeadline(const SendDeadline&) = delete;
  SendDeadline& operator=(const SendDeadline&) = delete;

 private:
  audio::StreamSettings saved_;
};

}  // namespace tavelo::transcription_test

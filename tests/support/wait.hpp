#pragma once
// Waiting in tests without timing anything: polling until a condition holds (a generous deadline
// that only a fault reaches), and a bound on a body that may hang.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace tavelo::testing {

// Polls the condition until it holds; false when `timeout` passes first.
template <typename P>
bool eventually(P condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `body` on a thread of its own and waits at most `deadline` for it. A body still running
// then is a hang: the test fails and the process ends there, since the body's objects cannot be
// destroyed under it.
inline void finishes_within(std::chrono::seconds deadline, const char* what,
                            std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(deadline) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not finish within " << deadline.count() << " s";
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace tavelo::testing

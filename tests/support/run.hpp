#pragma once
// Runs a coroutine to completion from a test's thread and hands back its result.

#include "runtime/runtime.hpp"

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavelo::testing {

template <typename T>
T run(runtime::Executor executor, runtime::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
  } else {
    // Wrapped so that results need not be default-constructible.
    auto wrap = [](runtime::Task<T> inner) -> runtime::Task<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    return std::move(*boost::asio::co_spawn(executor, wrap(std::move(task)), boost::asio::use_future).get());
  }
}

// Runs a coroutine lambda, keeping the lambda (and so its captures) alive until it ends.
template <typename F>
  requires std::is_invocable_v<F&>
auto run(runtime::Executor executor, F coroutine) {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto keep = [](F f) -> runtime::Task<T> { co_return co_await f(); };
  return run(std::move(executor), keep(std::move(coroutine)));
}

template <typename T>
T run(runtime::Task<T> task) {
  return run(runtime::global().executor(), std::move(task));
}

}  // namespace tavelo::testing

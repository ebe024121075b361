#pragma once
// The one suspension primitive that the runtime's locks and channels share: a coroutine hands a
// waker to an "arm" function under the primitive's own mutex; the primitive either wakes it at
// once or keeps it and wakes it later. Waking posts the coroutine back to its own executor, so a
// waker may be called from any thread and never resumes a coroutine inline.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <utility>

namespace tavelo::runtime {

using Waker = std::move_only_function<void()>;

template <typename Arm>
boost::asio::awaitable<void> suspend_until(Arm arm) {
  namespace asio = boost::asio;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&arm](auto handler) {
        Waker waker = [handler = std::move(handler)]() mutable {
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
        };
        arm(waker);
      },
      asio::use_awaitable);
}

}  // namespace tavelo::runtime

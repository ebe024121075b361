#pragma once
// Records every request the HTTP client sends, with the time-out it carries and how far off its
// deadline was at the moment it was made, so a test can pin a command's time-out without waiting
// it out. One recorder at a time; it stops recording when destroyed.
//
//   tavelo::fakes::SentRequests sent;
//   ... run the command ...
//   auto r = sent.last_to("/api/llm/chat");   // the newest request whose URL holds that text
//   EXPECT_EQ(r->timeout, 120s);
//   expect_time_out(sent, "/api/llm/chat", 120s);   // the same, with the deadline's check

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/transfer.hpp"

namespace tavelo::fakes {

class SentRequests {
 public:
  struct Sent {
    std::string method;
    std::string url;
    std::optional<std::chrono::milliseconds> timeout;
    // The deadline less the time the request was made; none without a time-out.
    std::optional<std::chrono::steady_clock::duration> deadline_after;
  };

  SentRequests() {
    net::detail::observe_requests_for_testing(
        [this](const net::Request& request,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
          Sent sent{request.method, request.url, request.timeout, std::nullopt};
          if (deadline) sent.deadline_after = *deadline - std::chrono::steady_clock::now();
          std::lock_guard lock(mutex_);
          sent_.push_back(std::move(sent));
        });
  }
  ~SentRequests() { net::detail::observe_requests_for_testing(nullptr); }
  SentRequests(const SentRequests&) = delete;
  SentRequests& operator=(const SentRequests&) = delete;

  std::optional<Sent> last_to(std::string_view url_part) const {
    std::lock_guard lock(mutex_);
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->url.find(url_part) != std::string::npos) return *it;
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// The newest request to `url_part` carries the time-out (none: it carries none and no deadline),
// and its deadline was fixed when it was made: at most a moment had passed since.
inline void expect_time_out(const SentRequests& sent, std::string_view url_part,
                            std::optional<std::chrono::seconds> timeout) {
  using namespace std::chrono_literals;
  auto request = sent.last_to(url_part);
  ASSERT_TRUE(request) << "no request to " << url_part;
  if (!timeout) {
    EXPECT_FALSE(request->timeout);
    EXPECT_FALSE(request->deadline_after);
    return;
  }
  EXPECT_EQ(request->timeout, std::chrono::milliseconds(*timeout));
  ASSERT_TRUE(request->deadline_after);
  EXPECT_LE(*request->deadline_after, *timeout);
  EXPECT_GT(*request->deadline_after, *timeout - 2s);
}

}  // namespace tavelo::fakes

// The feeders' shared tick, driven by hand on an executor of the test's own: a subscriber's first
// tick comes at once, later ones only from the timer, which both subscribers share, and once the
// last subscriber leaves nothing is left waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "speech/stream_loop.hpp"

namespace tavelo::audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts the ticks that one subscriber has had, and leaves after `limit` of them.
struct Subscriber {
  int ticks = 0;
  bool waiting = false;
  std::optional<SharedTick::Subscription> subscription;

  runtime::Task<void> take_ticks(SharedTick& tick, int limit) {
    subscription.emplace(tick);
    while (ticks < limit) {
      waiting = true;
      co_await subscription->next();
      waiting = false;
      ++ticks;
    }
    subscription.reset();
  }
};

void start(asio::io_context& context, Subscriber& s, SharedTick& tick, int limit) {
  asio::co_spawn(context, s.take_ticks(tick, limit), asio::detached);
}

TEST(SharedTick, TheFirstTickComesAtOnceAndTheNextOnlyFromTheTimer) {
  asio::io_context context;
  SharedTick tick(context.get_executor(), 1h);
  Subscriber a, b;
  start(context, a, tick, 2);
  start(context, b, tick, 2);
  context.poll();  // runs what is ready; the hour has not passed
  EXPECT_EQ(a.ticks, 1);
  EXPECT_EQ(b.ticks, 1);
  EXPECT_TRUE(a.waiting);
  EXPECT_TRUE(b.waiting);
  EXPECT_EQ(tick.subscribers(), 2u);
}

TEST(SharedTick, BothSubscribersShareEachTimerTick) {
  asio::io_context context;
  SharedTick tick(context.get_executor(), 1ms);
  Subscriber a, b;
  start(context, a, tick, 3);
  start(context, b, tick, 3);
  context.run();  // both end after their third tick; then nothing is left
  EXPECT_EQ(a.ticks, 3);
  EXPECT_EQ(b.ticks, 3);
  EXPECT_EQ(tick.subscribers(), 0u);
}

TEST(SharedTick, WhenTheLastSubscriberLeavesNothingIsLeftWaiting) {
  asio::io_context context;
  SharedTick tick(context.get_executor(), 1h);
  Subscriber once;
  start(context, once, tick, 1);  // its first tick at once, then it leaves
  context.poll();
  EXPECT_EQ(once.ticks, 1);
  EXPECT_EQ(tick.subscribers(), 0u);
  // No timer waits out the hour for nobody: the context has run out of work.
  EXPECT_TRUE(context.stopped());
}

}  // namespace
}  // namespace tavelo::audio

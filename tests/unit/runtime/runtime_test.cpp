/*
 * Exercises the coroutine runtime's pieces on real threads: AsyncRwLock and RwLocked, bounded
 * channels, run_blocking with its BlockingPool, and Interval. Each test builds its own Runtime and
 * starts coroutines with spawn. The test thread then either drives one coroutine to completion
 * with run, or polls atomics with eventually until other threads have changed them. Negative
 * checks sleep for a fixed time and then assert that something has not happened yet, so they can
 * reveal a missing wait but cannot prove one. Blocking work goes to rt.blocking(), a pool apart
 * from the threads that run coroutines.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_rwlock.hpp"
#include "runtime/channel.hpp"
#include "support/run.hpp"

namespace tavelo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Waits (bounded) until a condition written by other threads holds.
template <typename F>
bool eventually(F condition) {
  // Polls every millisecond up to 5000 times, about five seconds plus scheduling delay. It then
  // checks once more, so a condition that turned true during the last sleep is still seen.
  for (int i = 0; i < 5000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// Each of the three readers keeps its guard while it sleeps until release is set. inside can reach
// 3 only if all three hold the read lock at the same time.
TEST(AsyncRwLock, ReadersOverlap) {
  Runtime rt(4);
  AsyncRwLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    spawn(rt.executor(), [&]() -> Task<void> {
      auto guard = co_await lock.read();
      int now = ++inside;
      int seen = most.load();
      // A lock-free maximum: on failure compare_exchange_weak reloads seen, so the loop ends once
      // most is at least now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      while (!release) co_await sleep(1ms);
      --inside;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return inside == 3; }));
  release = true;
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  // most is the highest number of readers seen inside at once; 3 shows that no reader waited for
  // another.
  EXPECT_EQ(most, 3);
}

TEST(AsyncRwLock, WriterExcludesReadersAndWriters) {
  Runtime rt(4);
  AsyncRwLock lock;
  // Taken from the test thread before anything is spawned, so both coroutines below find the lock
  // already held.
  auto writer = lock.try_write();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());

  std::atomic<int> entered{0};
  spawn(rt.executor(), [&]() -> Task<void> {
    auto g = co_await lock.read();
    ++entered;
  });
  spawn(rt.executor(), [&]() -> Task<void> {
    auto g = co_await lock.write();
    ++entered;
  });
  // The 50 ms give both coroutines time to try the lock; entered still being 0 shows that both
  // were held back.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entered, 0) << "nobody may enter while the writer holds the lock";
  // Releasing lets the queued reader and writer in. try_write succeeding afterwards shows that
  // both guards gave the lock back when their coroutines ended.
  writer->release();
  ASSERT_TRUE(eventually([&] { return entered == 2; }));
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, WaitingWriterIsNotStarvedByLaterReaders) {
  Runtime rt(4);
  AsyncRwLock lock;
  // A reader holds the lock first, so the writer spawned next has to wait.
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);

  std::atomic<bool> writer_in{false};
  std::atomic<bool> late_reader_in{false};
  std::atomic<bool> late_reader_saw_writer{false};
  spawn(rt.executor(), [&]() -> Task<void> {
    auto g = co_await lock.write();
    writer_in = true;
    co_await sleep(20ms);
    writer_in = false;
  });
  // The 20 ms let the writer reach its wait. Only then is try_read expected to fail, although only
  // a reader holds the lock.
  std::this_thread::sleep_for(20ms);
  // A reader that arrives while the writer waits must queue behind it.
  EXPECT_FALSE(lock.try_read());
  spawn(rt.executor(), [&]() -> Task<void> {
    auto g = co_await lock.read();
    late_reader_in = true;
    // Read at entry: had the writer still been inside, writer_in would be true here.
    late_reader_saw_writer = writer_in.load();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late_reader_in);
  // Releasing the first reader lets the writer in. The writer clears writer_in before its guard is
  // destroyed, so a reader queued behind it must see false.
  first_reader->release();
  ASSERT_TRUE(eventually([&] { return late_reader_in.load(); }));
  EXPECT_FALSE(late_reader_saw_writer) << "the writer must have finished before the late reader";
}

TEST(AsyncRwLock, GuardTakenOnOneThreadReleasedOnAnother) {
  Runtime rt(2);
  RwLocked<int> value(0);
  // run drives value.write() to completion on the runtime and hands the guard back to the test
  // thread.
  auto guard = run(rt.executor(), value.write());
  *guard = 7;
  // The guard is moved to another thread and released there. The later read returning 7 shows that
  // the release took effect and that the write is visible.
  std::thread([g = std::move(guard)]() mutable { g.release(); }).join();
  auto read = run(rt.executor(), value.read());
  EXPECT_EQ(*read, 7);
}

// 400 tasks of 50 rounds on eight threads, writing wherever (t + r) % 3 == 0 and reading
// otherwise. A lost wake-up would leave a task suspended for good, and finished would never reach
// 400.
TEST(AsyncRwLock, NoLostWakeUpUnderStress) {
  Runtime rt(8);
  RwLocked<long> counter(0);
  constexpr int kTasks = 400;
  constexpr int kRounds = 50;
  std::atomic<int> finished{0};
  std::atomic<int> bad_reads{0};
  for (int t = 0; t < kTasks; ++t) {
    spawn(rt.executor(), [&, t]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        if ((t + r) % 3 == 0) {
          auto w = co_await counter.write();
          // The read and the write are two separate steps, so two writers inside at once could
          // lose an increment and leave the final count short.
          long before = *w;
          *w = before + 1;
        } else {
          auto g = co_await counter.read();
          if (*g < 0) ++bad_reads;
        }
      }
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return finished == kTasks; })) << "finished " << finished;
  long writes = 0;
  // Recounts the writes with the same rule. For each t, the rounds with (t + r) % 3 == 0 number
  // 17, 17 or 16 out of 50, depending on t % 3.
  for (int t = 0; t < kTasks; ++t)
    for (int r = 0; r < kRounds; ++r) writes += (t + r) % 3 == 0;
  EXPECT_EQ(*run(rt.executor(), counter.read()), writes);
  EXPECT_EQ(bad_reads, 0);
}

TEST(Channel, SenderWaitsWhileFull) {
  Runtime rt(2);
  // With capacity 1, the first send fills the buffer, so the spawned second send has to wait.
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(run(rt.executor(), tx.send(1)));
  std::atomic<bool> second_sent{false};
  // The lambda captures a copy of the sender, and tx stays with the test.
  spawn(rt.executor(), [&, tx = tx]() mutable -> Task<void> {
    co_await tx.send(2);
    second_sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second_sent) << "a full channel must hold the sender";
  // Receiving 1 frees the one slot, which is what lets the waiting send finish.
  EXPECT_EQ(run(rt.executor(), rx.recv()), 1);
  ASSERT_TRUE(eventually([&] { return second_sent.load(); }));
  EXPECT_EQ(run(rt.executor(), rx.recv()), 2);
}

TEST(Channel, ReceiverSeesEndOnceSendersAreGoneAndDrained) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<std::string>(4);
  {
    // Moving tx here and then copying it gives two senders. Both are destroyed at the closing
    // brace, after which no sender exists.
    auto sender = std::move(tx);
    auto copy = sender;
    EXPECT_TRUE(run(rt.executor(), sender.send("a")));
    EXPECT_TRUE(run(rt.executor(), copy.send("b")));
  }
  EXPECT_EQ(run(rt.executor(), rx.recv()), "a");
  EXPECT_EQ(run(rt.executor(), rx.recv()), "b");
  // Once the buffered values are drained and every sender is gone, recv gives nullopt instead of
  // waiting.
  EXPECT_EQ(run(rt.executor(), rx.recv()), std::nullopt);
}

TEST(Channel, ReceiverWaitingWakesWhenLastSenderDrops) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(2);
  std::atomic<bool> ended{false};
  // rx is moved in, so only the coroutine holds the receiver while it waits on the empty channel.
  spawn(rt.executor(), [&, rx = std::move(rx)]() mutable -> Task<void> {
    auto v = co_await rx.recv();
    ended = !v.has_value();
  });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(tx); }
  // Destroying the only sender in the block above must wake the waiting recv with nullopt.
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
}

TEST(Channel, ClosingFromTheReceiverFailsLaterAndWaitingSends) {
  Runtime rt(2);
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(run(rt.executor(), tx.send(1)));
  std::atomic<int> blocked_result{-1};
  // This send has to wait, because the one slot already holds 1.
  spawn(rt.executor(),
        [&, tx = tx]() mutable -> Task<void> { blocked_result = (co_await tx.send(2)) ? 1 : 0; });
  std::this_thread::sleep_for(20ms);
  // close on the receiver makes the waiting send resolve to false, and later send and try_send
  // fail at once.
  rx.close();
  ASSERT_TRUE(eventually([&] { return blocked_result != -1; }));
  EXPECT_EQ(blocked_result, 0);
  EXPECT_FALSE(run(rt.executor(), tx.send(3)));
  EXPECT_FALSE(tx.try_send(4));
  // What was buffered before the close is still delivered.
  EXPECT_EQ(run(rt.executor(), rx.recv()), 1);
  EXPECT_EQ(run(rt.executor(), rx.recv()), std::nullopt);
}

TEST(Channel, AssigningOverAReceiverClosesTheChannelItLeaves) {
  Runtime rt(2);
  auto [old_tx, old_rx] = make_channel<int>(1);
  auto [new_tx, new_rx] = make_channel<int>(1);
  EXPECT_TRUE(old_tx.try_send(1));
  // Move-assigning over old_rx closes the old channel. A send there then fails instead of waiting,
  // although the old buffer still holds 1, and old_rx now reads the new channel.
  old_rx = std::move(new_rx);
  EXPECT_FALSE(run(rt.executor(), old_tx.send(2))) << "nobody reads the old channel any more";
  EXPECT_TRUE(new_tx.try_send(3));
  EXPECT_EQ(old_rx.try_recv(), 3);
}

// No Runtime is needed, since only try_send and try_recv are used and neither is awaited. With
// capacity 2, the third try_send is refused until one value has been taken.
TEST(Channel, TrySendRefusesWhenFull) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3));
}

TEST(RunBlocking, RunsOffTheWorkersAndReturnsTheResult) {
  Runtime rt(1, 2);
  // The first value of the pair is true only if the blocking work ran on a thread other than the
  // coroutine's and the coroutine came back to its own thread afterwards.
  auto result = run(rt.executor(), [&]() -> Task<std::pair<bool, int>> {
    auto worker = std::this_thread::get_id();
    auto [id, value] = co_await run_blocking(rt.blocking(), [] {
      return std::pair{std::this_thread::get_id(), 42};
    });
    bool back_on_worker = std::this_thread::get_id() == worker;
    co_return std::pair{id != worker && back_on_worker, value};
  });
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 42);
}

TEST(RunBlocking, ExceptionsReachTheAwaitingCoroutine) {
  Runtime rt(1, 1);
  auto message = run(rt.executor(), [&]() -> Task<std::string> {
    try {
      // The exception thrown on the pool's thread must reach this catch; "no exception" would mean
      // it was lost.
      co_await run_blocking(rt.blocking(),
                            []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::exception& e) {
      co_return e.what();
    }
    co_return "no exception";
  });
  EXPECT_EQ(message, "boom");
}

TEST(RunBlocking, WorkThatOwnsSharedStateIsDestroyedOnce) {
  // A closure owning a shared_ptr, as periodic and command work does; a double destruction would
  // drop the count below its owners (and the sanitizer build reports the use after free).
  Runtime rt(1, 2);
  // owned starts with one owner. The closures of each round hold copies, and all of them must be
  // gone at the end.
  auto owned = std::make_shared<int>(7);
  for (int round = 0; round < 3; ++round) {
    int value = run(rt.executor(), [&]() -> Task<int> {
      // work is moved into run_blocking, while done below is passed as an lvalue, so both ways of
      // handing over work are covered.
      auto work = [owned] { return *owned * 6; };
      co_return co_await run_blocking(rt.blocking(), std::move(work));
    });
    EXPECT_EQ(value, 42);
    auto done = [owned] { (void)*owned; };
    run(rt.executor(),
        [&]() -> Task<void> { co_await run_blocking(rt.blocking(), done); });
  }
  // Polls instead of checking once, since a copy held by the pool may be destroyed after the
  // awaiting coroutine has already resumed.
  EXPECT_TRUE(eventually([&] { return owned.use_count() == 1; }));
}

TEST(RunBlocking, ManyWaitersDoNotStarveTheWorkers) {
  // Blocking work that waits a long time must not hold a worker thread.
  Runtime rt(1, 8);
  std::atomic<bool> release{false};
  std::atomic<int> blocked_done{0};
  // Four jobs spin until release is set, so four pool threads stay busy.
  for (int i = 0; i < 4; ++i) {
    spawn(rt.executor(), [&]() -> Task<void> {
      co_await run_blocking(rt.blocking(), [&] {
        while (!release) std::this_thread::sleep_for(1ms);
      });
      ++blocked_done;
    });
  }
  // The short task completes while the four jobs still spin, which shows that the waiting work
  // does not hold up the threads that run coroutines.
  EXPECT_EQ(run(rt.executor(), []() -> Task<int> { co_return 5; }()), 5);
  release = true;
  ASSERT_TRUE(eventually([&] { return blocked_done == 4; }));
}

TEST(BlockingPool, MakesNoThreadUntilWorkArrivesAndReusesAnIdleOne) {
  Runtime rt(1, 8);
  // No thread exists before the first run_blocking call.
  EXPECT_EQ(rt.blocking().threads(), 0u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(run(rt.executor(), [&]() -> Task<int> {
                co_return co_await run_blocking(rt.blocking(), [i] { return i * 2; });
              }),
              i * 2);
    // The awaiting task resumes before the pool's thread is back waiting: let it get there.
    ASSERT_TRUE(eventually([&] { return rt.blocking().idle_threads() == rt.blocking().threads(); }));
  }
  // One call after the other: the one thread made for the first serves them all.
  EXPECT_EQ(rt.blocking().threads(), 1u);
}

TEST(BlockingPool, GrowsWithWaitingWorkUpToItsLimitAndQueuesTheRest) {
  // A pool limited to three threads, given five jobs that each block until release is set.
  BlockingPool pool(3);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int finished = 0;
  bool release = false;
  for (int i = 0; i < 5; ++i) {
    // Each job counts itself into running under the mutex and notifies before it waits, so the
    // test sees the count rise.
    pool.post([&] {
      std::unique_lock lock(mutex);
      most = std::max(most, ++running);
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --running;
      ++finished;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    // Waits up to 10 s for three jobs to run at once, while the other two stay queued.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 3; }));
  }
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return finished == 5; }));
  // most being 3 shows that the two queued jobs ran only after others had finished, and threads()
  // still being 3 shows they ran on the same threads.
  EXPECT_EQ(most, 3);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(BlockingPool, ShutdownDropsWorkThatHasNotStartedAndRefusesNewWork) {
  // owned is copied into the queued job and the late job; its count returning to 1 shows that both
  // were destroyed.
  auto owned = std::make_shared<int>(1);
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1);
    std::promise<void> started;
    std::promise<void> go;
    auto gate = go.get_future().share();
    pool.post([&, gate] {
      started.set_value();
      gate.wait();
      ++ran;
    });
    // Waits until the first job runs, so the second one is sure to be queued behind it.
    started.get_future().wait();
    pool.post([&, owned] { ++ran; });  // queued behind the first
    // The releaser opens the gate only after threads() has dropped to 0. The first job is
    // therefore still blocked when shutdown begins, and it finishes after that.
    std::thread releaser([&] {
      // The pool lets go of its threads as shutdown begins, with the queue dropped.
      while (pool.threads() != 0) std::this_thread::yield();
      go.set_value();
    });
    pool.shutdown();
    releaser.join();
    // Posted after shutdown, this job must neither run nor keep its copy of owned.
    pool.post([&, owned] { ++ran; });
    EXPECT_EQ(owned.use_count(), 1) << "dropped jobs must be destroyed, not kept";
  }
  // Only the job that was already running when shutdown began is counted.
  EXPECT_EQ(ran, 1) << "the running job finishes, the queued and the late one do not run";
}

TEST(Interval, FirstTickIsImmediate) {
  Runtime rt(1);
  auto elapsed = run(rt.executor(), []() -> Task<std::chrono::steady_clock::duration> {
    // The period is 10 s, so an elapsed time under 5 s can only come from a first tick that does
    // not wait.
    Interval interval(co_await boost::asio::this_coro::executor, std::chrono::seconds(10));
    auto start = std::chrono::steady_clock::now();
    co_await interval.tick();
    co_return std::chrono::steady_clock::now() - start;
  });
  EXPECT_LT(elapsed, std::chrono::seconds(5)) << "the first tick must not wait for the period";
}

TEST(Interval, LaterTicksFollowThePeriod) {
  Runtime rt(1);
  auto elapsed = run(rt.executor(), []() -> Task<std::chrono::steady_clock::duration> {
    Interval interval(co_await boost::asio::this_coro::executor, 20ms);
    auto start = std::chrono::steady_clock::now();
    // The first of the four ticks is immediate, and each of the next three waits a period, so at
    // least 3 × 20 ms = 60 ms pass.
    for (int i = 0; i < 4; ++i) co_await interval.tick();
    co_return std::chrono::steady_clock::now() - start;
  });
  // Three periods must have passed after the immediate first tick (a lower bound only).
  EXPECT_GE(elapsed, 60ms);
}

}  // namespace
}  // namespace tavelo::runtime

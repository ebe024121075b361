#pragma once
// The pool for blocking work (HTTP transfers, keychain reads, image encoding). Its threads are made
// when work arrives and finds none of them idle, up to a limit, so a program that has not yet done
// any blocking work holds no thread for it; a thread once made waits for the next job.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavelo::runtime {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; it runs on one of the pool's threads. After shutdown the job is dropped.
  void post(Job job);

  // Threads the pool holds: those made so far, none once shutdown has begun.
  std::size_t threads() const;
  // Threads waiting for a job (a thread that just finished one is back here a moment later).
  std::size_t idle_threads() const;
  std::size_t max_threads() const { return max_threads_; }

  // Drops the jobs that have not started and joins the threads (after their current job).
  void shutdown();

 private:
  void serve();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavelo::runtime

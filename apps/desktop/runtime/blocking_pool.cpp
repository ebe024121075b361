#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <utility>

namespace tavelo::runtime {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // A new thread only when every idle one already has a job waiting for it.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] {
      (void)pthread_setname_np(pthread_self(), "tavelo-blocking");
      serve();
    });
    return;
  }
  lock.unlock();
  ready_.notify_one();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::shutdown() {
  std::vector<std::thread> joined;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    joined.swap(threads_);
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (auto& thread : joined) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // shut down from one of its own jobs: it ends when that job returns
    } else {
      thread.join();
    }
  }
  // Destroyed outside the lock: a job may own a coroutine whose frame posts more work.
  dropped.clear();
}

void BlockingPool::serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job owns goes before the thread waits again
    lock.lock();
  }
}

}  // namespace tavelo::runtime

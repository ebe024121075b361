#pragma once
// The ring that carries a capture's samples from the audio callback to whoever drains it: one
// writer, one reader, a fixed capacity, and nothing ever overwritten (a sample that finds the
// ring full is dropped). Each end sits behind its own mutex so the callback and the reader never
// wait for each other.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavelo::audio {

// 30 s at 16 kHz.
inline constexpr std::size_t kRingCapacity = 480000;

namespace detail {
struct RingStorage;
}

class RingProducer;
class RingConsumer;

// An empty ring split into its two ends.
std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity = kRingCapacity);

// The writing end. Only one thread at a time may use it (its mutex sees to that).
class RingProducer {
 public:
  RingProducer(RingProducer&&) noexcept = default;
  RingProducer& operator=(RingProducer&&) noexcept = default;
  ~RingProducer();

  // False when the ring is full: the sample is dropped and the stored ones are kept.
  bool push(std::int16_t sample);
  // The samples in order, each one that finds the ring full dropped (later ones are still tried),
  // published to the reader together: a reader takes all of them or none. Returns how many were
  // kept.
  std::size_t push_all(std::span<const std::int16_t> samples);
  std::size_t capacity() const;

 private:
  friend std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::RingStorage> storage);
  std::shared_ptr<detail::RingStorage> storage_;
};

// The reading end.
class RingConsumer {
 public:
  RingConsumer(RingConsumer&&) noexcept = default;
  RingConsumer& operator=(RingConsumer&&) noexcept = default;
  ~RingConsumer();

  // Every sample waiting, oldest first (possibly none). Samples the writer publishes meanwhile
  // may be taken too.
  std::vector<std::int16_t> pop_all();
  std::size_t size() const;

 private:
  friend std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::RingStorage> storage);
  std::shared_ptr<detail::RingStorage> storage_;
};

// The text a poisoned lock reports.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// A mutex around a value that becomes unusable ("poisoned") when a holder leaves it by an
// exception, so nobody goes on with a value that may be half-updated.
template <typename T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_;
  };

  template <typename... Args>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the mutex; fails with kPoisonedLockText when it is poisoned.
  std::expected<Guard, std::string> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(std::string(kPoisonedLockText));
    }
    return Guard(this);
  }

  // Never waits: nothing when the mutex is held by someone else or poisoned.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// The writing end as the captures share it with their callbacks.
using SharedRingProducer = std::shared_ptr<PoisonableMutex<RingProducer>>;
using LockedRingConsumer = PoisonableMutex<RingConsumer>;

// Appends the samples in order, each one that finds the ring full dropped; the reader sees the
// whole block at once.
void push_samples(RingProducer& producer, const std::vector<std::int16_t>& samples);

}  // namespace tavelo::audio

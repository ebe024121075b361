#include "capture/sample_ring.hpp"

#include <atomic>
#include <memory>

namespace tavelo::audio {

namespace detail {

// Positions only grow; the writer owns `tail`, the reader owns `head`. A release store of a
// position publishes the samples before it to the other side.
struct RingStorage {
  // Left uninitialised: only written samples are ever read, and a ring that is never filled
  // (a capture that never starts) then costs no resident memory.
  explicit RingStorage(std::size_t capacity)
      : buffer(std::make_unique_for_overwrite<std::int16_t[]>(capacity)), capacity(capacity) {}
  std::unique_ptr<std::int16_t[]> buffer;
  const std::size_t capacity;
  std::atomic<std::size_t> head{0};
  std::atomic<std::size_t> tail{0};
};

}  // namespace detail

RingProducer::RingProducer(std::shared_ptr<detail::RingStorage> storage)
    : storage_(std::move(storage)) {}
RingProducer::~RingProducer() = default;

bool RingProducer::push(std::int16_t sample) {
  auto& s = *storage_;
  const std::size_t tail = s.tail.load(std::memory_order_relaxed);
  const std::size_t head = s.head.load(std::memory_order_acquire);
  if (tail - head >= s.capacity) return false;
  s.buffer[tail % s.capacity] = sample;
  s.tail.store(tail + 1, std::memory_order_release);
  return true;
}

std::size_t RingProducer::push_all(std::span<const std::int16_t> samples) {
  auto& s = *storage_;
  const std::size_t start = s.tail.load(std::memory_order_relaxed);
  std::size_t tail = start;
  std::size_t head = s.head.load(std::memory_order_acquire);
  for (std::int16_t sample : samples) {
    // Full as last seen: the reader may have made room since.
    if (tail - head >= s.capacity) head = s.head.load(std::memory_order_acquire);
    if (tail - head >= s.capacity) continue;
    s.buffer[tail % s.capacity] = sample;
    ++tail;
  }
  if (tail != start) s.tail.store(tail, std::memory_order_release);
  return tail - start;
}

std::size_t RingProducer::capacity() const { return storage_->capacity; }

RingConsumer::RingConsumer(std::shared_ptr<detail::RingStorage> storage)
    : storage_(std::move(storage)) {}
RingConsumer::~RingConsumer() = default;

std::vector<std::int16_t> RingConsumer::pop_all() {
  auto& s = *storage_;
  const std::size_t head = s.head.load(std::memory_order_relaxed);
  const std::size_t tail = s.tail.load(std::memory_order_acquire);
  std::vector<std::int16_t> out;
  out.reserve(tail - head);
  for (std::size_t i = head; i != tail; ++i) out.push_back(s.buffer[i % s.capacity]);
  s.head.store(tail, std::memory_order_release);
  return out;
}

std::size_t RingConsumer::size() const {
  const auto& s = *storage_;
  return s.tail.load(std::memory_order_acquire) - s.head.load(std::memory_order_acquire);
}

std::pair<RingProducer, RingConsumer> make_sample_ring(std::size_t capacity) {
  auto storage = std::make_shared<detail::RingStorage>(capacity);
  return {RingProducer(storage), RingConsumer(storage)};
}

void push_samples(RingProducer& producer, const std::vector<std::int16_t>& samples) {
  // A full ring drops each sample that does not fit; later ones are still tried (one may fit
  // once the reader has taken some).
  producer.push_all(samples);
}

}  // namespace tavelo::audio

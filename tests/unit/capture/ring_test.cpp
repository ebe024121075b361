// The sample ring: order, a full ring that keeps its old samples, draining, the two ends' mutexes,
// and a poisoned end.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "capture/mic_capture.hpp"
#include "capture/sample_ring.hpp"

namespace tavelo::audio {
namespace {

using Samples = std::vector<std::int16_t>;

TEST(SampleRing, HoldsThirtySecondsAt16kHz) {
  auto [producer, consumer] = make_sample_ring();
  // 480000 samples are 30 seconds at 16000 Hz; a new ring is empty, and pop_all on it returns
  // nothing.
  EXPECT_EQ(producer.capacity(), 480000u);
  EXPECT_EQ(consumer.size(), 0u);
  EXPECT_EQ(consumer.pop_all(), Samples{});
}

TEST(SampleRing, FullRingDiscardsNewSamplesUntilDrained) {
  auto [producer, consumer] = make_sample_ring();
  for (std::size_t i = 0; i < kRingCapacity; ++i)
    ASSERT_TRUE(producer.push(static_cast<std::int16_t>(i)));
  // push reports false once the ring is full, and the rejected samples are not stored.
  EXPECT_FALSE(producer.push(-1));
  EXPECT_FALSE(producer.push(-2));
  Samples all = consumer.pop_all();
  ASSERT_EQ(all.size(), kRingCapacity);
  // The oldest samples were kept, in order; the late ones were dropped.
  for (std::size_t i = 0; i < all.size(); i += 997) ASSERT_EQ(all[i], static_cast<std::int16_t>(i));
  EXPECT_EQ(all.back(), static_cast<std::int16_t>(kRingCapacity - 1));
  // After the drain there is room again.
  EXPECT_TRUE(producer.push(7));
  EXPECT_EQ(consumer.pop_all(), Samples{7});
}

TEST(SampleRing, PushSamplesDropsOnlyWhatDoesNotFit) {
  auto [producer, consumer] = make_sample_ring(3);
  // In a ring of three, the first three of five samples fit, and 4 and 5 are dropped.
  push_samples(producer, {1, 2, 3, 4, 5});
  EXPECT_EQ(consumer.pop_all(), (Samples{1, 2, 3}));
  push_samples(producer, {6, 7});
  EXPECT_EQ(consumer.pop_all(), (Samples{6, 7}));  // wrapped around the end of the storage
}

TEST(SampleRing, WriterAndReaderOnTwoThreadsKeepOrder) {
  // A capacity of 1000 is far below the 200000 samples, so the writer keeps meeting a full ring
  // and retries each push until it succeeds. Values modulo 30000 fit in int16.
  auto [producer, consumer] = make_sample_ring(1000);
  constexpr int kTotal = 200000;
  std::thread writer([&producer = producer] {
    for (int i = 0; i < kTotal;)
      if (producer.push(static_cast<std::int16_t>(i % 30000))) ++i;
  });
  Samples got;
  // The reader drains until it has every sample; the order across all chunks must match the
  // writer's.
  while (got.size() < static_cast<std::size_t>(kTotal)) {
    Samples part = consumer.pop_all();
    got.insert(got.end(), part.begin(), part.end());
  }
  writer.join();
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], static_cast<std::int16_t>(i % 30000)) << i;
}

// A block of the device enters the ring at once: a reader draining meanwhile takes all of it or
// none, so it never goes out split between two chunks.
TEST(SampleRing, AReaderTakesABlockWholeOrNotAtAll) {
  auto [producer, consumer] = make_sample_ring(kRingCapacity);
  // As many as fit, so that nothing is dropped however far the reader falls behind.
  constexpr std::size_t kBlock = 320;
  // 480000 / 320 - 1 gives 1499 blocks, or 479680 samples, which stays below the capacity. Each
  // block is filled with its own number.
  constexpr int kBlocks = kRingCapacity / kBlock - 1;
  std::atomic<bool> done{false};
  std::thread writer([&producer = producer, &done] {
    for (int b = 1; b <= kBlocks; ++b)
      push_samples(producer, Samples(kBlock, static_cast<std::int16_t>(b)));
    done.store(true);
  });
  std::size_t taken = 0;
  std::size_t partial = 0;
  for (bool last = false; !last;) {
    // done is read before the drain, so the pass that first sees the writer finished still takes
    // its last blocks before the loop ends.
    last = done.load();
    const Samples part = consumer.pop_all();
    // A chunk whose size is not a multiple of 320 was split. Otherwise its first block must be
    // uniform, which catches a chunk that begins mid-block. The size test comes first, so
    // part[kBlock - 1] is read only from a chunk holding at least one whole block.
    if (part.size() % kBlock != 0 || (!part.empty() && part.front() != part[kBlock - 1])) ++partial;
    taken += part.size();
  }
  writer.join();
  EXPECT_EQ(partial, 0u);
  EXPECT_EQ(taken, kBlocks * kBlock);
}

TEST(PoisonableMutex, TryLockFailsWhileHeldAndLockWaits) {
  PoisonableMutex<int> m(0);
  // lock yields a value that tests true on success and dereferences to the guard; ** reaches the
  // int.
  auto held = m.lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::thread other([&m] {
    // This lock waits until the guard moved out below is destroyed, so 2 is written after 1.
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = 2;
  });
  **held = 1;
  { auto release = std::move(*held); }
  other.join();
  // Reading 2 shows the other thread took the lock only after the release.
  EXPECT_EQ(**m.lock(), 2);
}

TEST(PoisonableMutex, AHolderLeavingByAnExceptionPoisonsIt) {
  PoisonableMutex<int> m(0);
  try {
    // The guard is destroyed as the exception leaves the scope, which poisons the mutex.
    auto g = m.lock();
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  // Every later lock and try_lock fails, and lock carries the poisoned error text.
  auto again = m.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(m.try_lock());
}

TEST(ProcessAudio, ABlockFindingTheWritingEndBusyIsDroppedWhole) {
  auto [producer, consumer] = make_sample_ring();
  PoisonableMutex<RingProducer> writer(std::move(producer));
  const std::vector<float> block(960, 0.5f);
  {
    auto held = writer.lock();
    // The writing end is held here, so the 960-float block is dropped whole and the ring stays
    // empty.
    process_audio_f32(block, writer, 48000, 2);
  }
  EXPECT_EQ(consumer.size(), 0u);
  // With the end free, the same block gives 160 samples of 16383.
  process_audio_f32(block, writer, 48000, 2);
  EXPECT_EQ(consumer.pop_all(), Samples(160, 16383));
}

TEST(ProcessAudio, ABlockArrivingWhileTheReaderHoldsItsEndGoesIntoTheRing) {
  auto [producer, consumer] = make_sample_ring();
  PoisonableMutex<RingProducer> writer(std::move(producer));
  LockedRingConsumer reader(std::move(consumer));
  {
    // The reading end has its own mutex, so holding it does not block the writer.
    auto reading = reader.lock();
    ASSERT_TRUE(reading);
    process_audio_i16(std::vector<std::int16_t>{4, 5}, writer, 16000, 1);
  }
  EXPECT_EQ((*reader.lock())->pop_all(), (Samples{4, 5}));
}

TEST(ProcessAudio, StereoF32At48kAnd16k) {
  auto [producer, consumer] = make_sample_ring();
  PoisonableMutex<RingProducer> writer(std::move(producer));
  const std::vector<float> block(960, -1.0f);
  process_audio_f32(block, writer, 48000, 2);
  EXPECT_EQ(consumer.pop_all().size(), 160u);
  // At 16 kHz the rate is left as it is: 480 stereo frames give 480 samples, with -1.0 becoming
  // -32767.
  process_audio_f32(block, writer, 16000, 2);
  EXPECT_EQ(consumer.pop_all(), Samples(480, -32767));
}

TEST(ProcessAudio, EveryFormatReachesTheRing) {
  auto [producer, consumer] = make_sample_ring();
  PoisonableMutex<RingProducer> writer(std::move(producer));
  process_audio_u8(std::vector<std::uint8_t>{255, 255}, writer, 16000, 2);
  process_audio_i16(std::vector<std::int16_t>{-7}, writer, 16000, 1);
  process_audio_i32(std::vector<std::int32_t>{1 << 20}, writer, 16000, 1);
  process_audio_u16(std::vector<std::uint16_t>{0}, writer, 16000, 1);
  process_audio_f64(std::vector<double>{1.0, 1.0, 1.0, 1.0}, writer, 8000, 4);
  // The six values are: 32512 from the u8 frame (255, 255), which equals 127 × 256; -7 unchanged;
  // 16 from 1 << 20, which equals 2^20 / 2^16; -32768 from u16 0; and two 32767 from one 8 kHz
  // frame of four 1.0 channels taken up to 16 kHz.
  EXPECT_EQ(consumer.pop_all(), (Samples{32512, -7, 16, -32768, 32767, 32767}));
}

}  // namespace
}  // namespace tavelo::audio

// One 20 ms block through the microphone's data path (mix down, 16 kHz, ring) for the common
// formats, and one 20 ms buffer through the system-audio handler.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/mic_capture.hpp"
#include "capture/sck_capture.hpp"

namespace {

using namespace tavelo::audio;

void BM_MicBlockF32Stereo48k(benchmark::State& state) {
  auto [producer, consumer] = make_sample_ring();
  PoisonableMutex<RingProducer> writer(std::move(producer));
  // 20 ms at 48 kHz is 960 frames; two channels make 1920 values.
  std::vector<float> block(960 * 2, 0.25f);
  for (auto _ : state) {
    process_audio_f32(block, writer, 48000, 2);
    // Draining the ring on every iteration keeps it from filling, so each block is written into
    // the same state, and DoNotOptimize keeps the drained samples from being discarded.
    benchmark::DoNotOptimize(consumer.pop_all());
  }
}
BENCHMARK(BM_MicBlockF32Stereo48k);

void BM_MicBlockF32Mono16k(benchmark::State& state) {
  auto [producer, consumer] = make_sample_ring();
  PoisonableMutex<RingProducer> writer(std::move(producer));
  // 20 ms at 16 kHz mono is 320 samples, so the block needs no resampling or mix-down.
  std::vector<float> block(320, 0.25f);
  for (auto _ : state) {
    process_audio_f32(block, writer, 16000, 1);
    benchmark::DoNotOptimize(consumer.pop_all());
  }
}
BENCHMARK(BM_MicBlockF32Mono16k);

void BM_MicBlockI16Stereo44k(benchmark::State& state) {
  auto [producer, consumer] = make_sample_ring();
  PoisonableMutex<RingProducer> writer(std::move(producer));
  // 20 ms at 44.1 kHz is 882 frames, times two channels.
  std::vector<std::int16_t> block(882 * 2, 1000);
  for (auto _ : state) {
    process_audio_i16(block, writer, 44100, 2);
    benchmark::DoNotOptimize(consumer.pop_all());
  }
}
BENCHMARK(BM_MicBlockI16Stereo44k);

void BM_SystemBuffer16kMono(benchmark::State& state) {
  auto [producer, consumer] = make_sample_ring();
  auto writer = std::make_shared<PoisonableMutex<RingProducer>>(std::move(producer));
  SCKAudioHandler handler(writer, std::make_shared<std::atomic<bool>>(true));
  std::vector<float> values(320, 0.25f);
  // 320 floats of 4 bytes each give a buffer of 1280 bytes.
  std::vector<std::byte> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  SampleBuffer buffer;
  // A single buffer of one channel whose size and data point into `bytes`, which must outlive the
  // loop.
  buffer.audio_buffer_list =
      AudioBufferList{{AudioBuffer{1, static_cast<std::uint32_t>(bytes.size()), bytes.data()}}};
  for (auto _ : state) {
    handler.did_output_sample_buffer(buffer, OutputKind::Audio);
    benchmark::DoNotOptimize(consumer.pop_all());
  }
}
BENCHMARK(BM_SystemBuffer16kMono);

}  // namespace

BENCHMARK_MAIN();

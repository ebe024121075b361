// The system-audio handler's view of an audio buffer list: interleaved and one-buffer-per-channel
// shapes, sizes that are not whole floats, and the conversion to 16-bit samples.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "capture/sck_capture.hpp"

namespace tavelo::audio {
namespace {

using Samples = std::vector<std::int16_t>;

// A buffer over its own little-endian float bytes.
struct OwnedBuffer {
  // The float values as bytes, four per value, least significant byte first.
  std::vector<std::byte> bytes;
  // Wraps the bytes as an AudioBuffer with the given channel count and byte size; an empty vector
  // gives a null data pointer.
  AudioBuffer view(std::uint32_t channels) const {
    return {channels, static_cast<std::uint32_t>(bytes.size()),
            bytes.empty() ? nullptr : bytes.data()};
  }
};

// Copies each float's bit pattern into an integer and writes byte k as bits >> 8k, so the layout
// is little-endian on any host; 1.0f, bits 0x3F800000, becomes 00 00 80 3F.
OwnedBuffer floats(std::vector<float> values) {
  OwnedBuffer b;
  b.bytes.resize(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    for (int k = 0; k < 4; ++k)
      b.bytes[i * 4 + k] = static_cast<std::byte>((bits >> (8 * k)) & 0xff);
  }
  return b;
}

Samples to_samples(const std::vector<float>& values) {
  Samples out;
  for (float v : values) out.push_back(float_to_i16(v));
  return out;
}

// Each interleaved pair is averaged, then converted: (1, -1) gives 0, (0.5, 0.5) gives 0.5 and
// 16383 after truncating 16383.5, (-0.5, -0.5) gives -16383, and (0.25, 0.75) gives 0.5 and 16383.
TEST(BufferList, OneInterleavedBufferOfTwoChannels) {
  auto b = floats({1.0f, -1.0f, 0.5f, 0.5f, -0.5f, -0.5f, 0.25f, 0.75f});
  EXPECT_EQ(to_samples(mono_from_buffer_list({{b.view(2)}})), (Samples{0, 16383, -16383, 16383}));
}

TEST(BufferList, ChannelCountZeroOrOneIsMono) {
  auto b = floats({0.5f, -0.5f, 1.0f});
  const Samples expected{16383, -16383, 32767};
  EXPECT_EQ(to_samples(mono_from_buffer_list({{b.view(0)}})), expected);
  EXPECT_EQ(to_samples(mono_from_buffer_list({{b.view(1)}})), expected);
}

// Three values in two channels make one whole frame and the third value is dropped; one value
// makes no frame.
TEST(BufferList, PartialInterleavedFrameIsIgnored) {
  auto b = floats({1.0f, 1.0f, 1.0f});
  EXPECT_EQ(mono_from_buffer_list({{b.view(2)}}).size(), 1u);
  auto few = floats({1.0f});
  EXPECT_TRUE(mono_from_buffer_list({{few.view(2)}}).empty());
}

TEST(BufferList, PlanarBuffersOfDifferentLengths) {
  auto first = floats({0.5f, 0.5f, 1.0f, -1.0f});
  auto second = floats({0.5f, -0.5f});
  auto mono = mono_from_buffer_list({{first.view(1), second.view(1)}});
  // Values 3 and 4 come from the first buffer alone, still divided by two.
  EXPECT_EQ(mono, (std::vector<float>{0.5f, 0.0f, 0.5f, -0.5f}));
  EXPECT_EQ(to_samples(mono), (Samples{16383, 0, 16383, -16383}));
}

// The first buffer sets the length, so an empty one yields nothing even though the second holds
// values.
TEST(BufferList, PlanarWithAnEmptyFirstBufferGivesNothing) {
  OwnedBuffer empty;
  auto second = floats({1.0f, 1.0f});
  EXPECT_TRUE(mono_from_buffer_list({{empty.view(1), second.view(1)}}).empty());
}

TEST(BufferList, NoBuffersGiveNothing) { EXPECT_TRUE(mono_from_buffer_list({}).empty()); }

// Only whole floats count: six bytes hold one float and two spare bytes, three bytes hold none,
// and a null data pointer yields nothing whatever size it claims.
TEST(BufferList, SizesThatAreNotWholeFloats) {
  auto six = floats({0.5f, 0.5f});
  six.bytes.resize(6);
  EXPECT_EQ(mono_from_buffer_list({{six.view(1)}}), (std::vector<float>{0.5f}));
  auto three = floats({0.5f});
  three.bytes.resize(3);
  EXPECT_TRUE(mono_from_buffer_list({{three.view(1)}}).empty());
  AudioBuffer missing{1, 8, nullptr};
  EXPECT_TRUE(mono_from_buffer_list({{missing}}).empty());
}

// Limits are asymmetric: -1.0 gives -32767 but -1.5 reaches -32768. A tiny negative value
// truncates to 0, and NaN maps to 0.
TEST(FloatToI16, LimitsAndNaN) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.5f, 32767},
                        {-1.5f, -32768},
                        {1.0f, 32767},
                        {-1.0f, -32767},
                        {0.0f, 0},
                        {-0.00002f, 0},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(float_to_i16(c.in), c.out) << c.in;
}

// The handler writes through the shared, lockable producer end of a sample ring, while the test
// reads from the consumer end it alone holds.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    auto [producer, consumer] = make_sample_ring();
    writer = std::make_shared<PoisonableMutex<RingProducer>>(std::move(producer));
    reader = std::make_unique<RingConsumer>(std::move(consumer));
  }
  SampleBuffer buffer_of(const OwnedBuffer& b) {
    SampleBuffer s;
    s.audio_buffer_list = AudioBufferList{{b.view(1)}};
    return s;
  }
  SharedRingProducer writer;
  std::unique_ptr<RingConsumer> reader;
  // Capture flag shared with the handler; it starts on, and clearing it makes the handler drop
  // audio.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(HandlerTest, AudioWhileActiveGoesIntoTheRing) {
  SCKAudioHandler handler(writer, active);
  auto b = floats({0.5f, -1.0f});
  handler.did_output_sample_buffer(buffer_of(b), OutputKind::Audio);
  EXPECT_EQ(reader->pop_all(), (Samples{16383, -32767}));
}

TEST_F(HandlerTest, ScreenBuffersInactiveCaptureAndMissingListsAreIgnored) {
  SCKAudioHandler handler(writer, active);
  auto b = floats({0.5f});
  handler.did_output_sample_buffer(buffer_of(b), OutputKind::Screen);
  handler.did_output_sample_buffer(buffer_of(b), OutputKind::Microphone);
  handler.did_output_sample_buffer(SampleBuffer{}, OutputKind::Audio);
  active->store(false);
  handler.did_output_sample_buffer(buffer_of(b), OutputKind::Audio);
  EXPECT_EQ(reader->size(), 0u);
}

TEST_F(HandlerTest, ABufferFindingTheWritingEndBusyIsDropped) {
  SCKAudioHandler handler(writer, active);
  auto b = floats({0.5f});
  {
    // While the test holds the writer's lock, the handler drops the buffer rather than blocking;
    // the next buffer, sent after release, goes through.
    auto held = writer->lock();
    handler.did_output_sample_buffer(buffer_of(b), OutputKind::Audio);
  }
  EXPECT_EQ(reader->size(), 0u);
  handler.did_output_sample_buffer(buffer_of(b), OutputKind::Audio);
  EXPECT_EQ(reader->pop_all(), Samples{16383});
}

}  // namespace
}  // namespace tavelo::audio

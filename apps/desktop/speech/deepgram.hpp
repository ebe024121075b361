#pragma once
// The client of one streaming speech-recognition connection. A started streamer holds one
// WebSocket connection to the speech service: an audio sender task takes chunks of 16 kHz mono
// signed 16-bit samples from a bounded audio queue and sends each as one binary frame; a
// receiver task turns every non-empty transcript of the service's results, interim or final,
// into a TranscriptEvent on a bounded transcript queue that the caller drains.
//
//   DeepgramStreamer streamer(key);
//   auto transcripts = co_await streamer.start();   // the transcript queue's receiving end
//   co_await streamer.send_audio(samples);          // waits while 100 chunks are queued
//   streamer.stop();                                // the sender closes the connection

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/error.hpp"
#include "json/json.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace tavelo::audio {

using AudioChunk = std::vector<std::int16_t>;

struct WordInfo {
  std::string word;
  float start = 0;
  float end = 0;
  float confidence = 0;
  bool operator==(const WordInfo&) const = default;
};

struct TranscriptEvent {
  std::string text;
  std::vector<WordInfo> words;
  float confidence = 0;
  bool is_final = false;
  bool operator==(const TranscriptEvent&) const = default;
};

// The service's result messages, as far as they are read.
struct DeepgramWord {
  std::string word;
  float start = 0;
  float end = 0;
  float confidence = 0;
};

struct Alternative {
  std::string transcript;
  float confidence = 0;
  std::optional<std::vector<DeepgramWord>> words;
};

struct Channel {
  std::vector<Alternative> alternatives;
};

struct DeepgramResponse {
  std::string type;
  std::optional<Channel> channel;
  std::optional<bool> is_final;
};

// Room in each of the two queues of a stream.
inline constexpr std::size_t kAudioQueueCapacity = 100;
inline constexpr std::size_t kTranscriptQueueCapacity = 100;

// How every streamer made from now on connects. Tests shorten the send deadline; the program
// keeps the defaults.
struct StreamSettings {
  // A frame (or the Close frame) that the service has not taken within this time ends the
  // stream as the service's own close would: the sender stops, and later chunks are refused.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(10);
};
StreamSettings stream_settings();
void set_stream_settings(StreamSettings settings);

// The streaming endpoint (scheme, host and port, from the speech-URL setting) with the path and
// the query of the stream's audio format and recognition options.
std::string deepgram_url(std::string_view endpoint);

// The frame payload of a chunk: each sample as two bytes, low byte first.
std::string audio_frame(const AudioChunk& chunk);

// One text frame read by the strict record rules; the reader's message when unreadable.
std::expected<DeepgramResponse, std::string> decode_response(std::string_view text);

// The event a readable message yields: only "Results" with a channel whose first alternative
// has a non-empty transcript.
std::optional<TranscriptEvent> transcript_event(const DeepgramResponse& response);

class DeepgramStreamer {
 public:
  explicit DeepgramStreamer(std::string api_key);
  DeepgramStreamer(DeepgramStreamer&&) noexcept;
  DeepgramStreamer& operator=(DeepgramStreamer&&) noexcept;
  ~DeepgramStreamer();

  // Opens the connection and starts the sender and receiver tasks on the calling executor.
  // Fails with the Capture errors "Already streaming", "Failed to build request: {}" and
  // "WebSocket connection failed: {}", leaving the streamer as it was made.
  runtime::Task<std::expected<runtime::Receiver<TranscriptEvent>, AudioError>> start();

  // Queues one chunk, waiting while the queue is full. Without a queue (never started, or
  // stopped) the chunk is dropped and the call succeeds; a queue that the sender task has closed
  // fails with "Audio channel closed".
  runtime::Task<std::expected<void, AudioError>> send_audio(AudioChunk chunk) const;

  // Clears the running flag and drops the audio queue's sending end; the sender task then sends
  // the Close frame and ends.
  void stop();

  bool is_running() const;

 private:
  std::string api_key_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::optional<runtime::Sender<AudioChunk>> audio_tx_;
};

}  // namespace tavelo::audio

namespace tavelo::json {

template <>
struct Record<audio::DeepgramWord> {
  static constexpr std::string_view name = "DeepgramWord";
  static constexpr auto fields = std::make_tuple(
      field("word", &audio::DeepgramWord::word), field("start", &audio::DeepgramWord::start),
      field("end", &audio::DeepgramWord::end),
      field("confidence", &audio::DeepgramWord::confidence));
};

template <>
struct Record<audio::Alternative> {
  static constexpr std::string_view name = "Alternative";
  static constexpr auto fields =
      std::make_tuple(field("transcript", &audio::Alternative::transcript),
                      field("confidence", &audio::Alternative::confidence),
                      field("words", &audio::Alternative::words));
};

template <>
struct Record<audio::Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields =
      std::make_tuple(field("alternatives", &audio::Channel::alternatives));
};

template <>
struct Record<audio::DeepgramResponse> {
  static constexpr std::string_view name = "DeepgramResponse";
  static constexpr auto fields =
      std::make_tuple(field("type", &audio::DeepgramResponse::type),
                      field("channel", &audio::DeepgramResponse::channel),
                      field("is_final", &audio::DeepgramResponse::is_final));
};

}  // namespace tavelo::json

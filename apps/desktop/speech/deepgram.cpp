/*
 * Streams one recognition session: start opens the WebSocket on the streaming thread, then spawns
 * a sender task that turns queued audio chunks into binary frames and a receiver task that turns
 * result messages into transcript events on the transcript queue. Both tasks share the streamer's
 * running flag, so stop is seen by each at its next message. Stream settings are one process-wide
 * value under a mutex, copied once per start.
 */
#include "speech/deepgram.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "diag/console.hpp"
#include "net/endpoints.hpp"
#include "net/websocket.hpp"
#include "speech/stream_loop.hpp"

namespace tavelo::audio {

namespace asio = boost::asio;
using runtime::Task;

namespace {

// These options match what audio_frame produces (16-bit linear, 16000 Hz, one channel);
// interim_results makes the service send non-final transcripts too, which become events with
// is_final false.
constexpr std::string_view kQuery =
    "encoding=linear16&sample_rate=16000&channels=1&model=nova-2&punctuate=true&interim_results="
    "true&endpointing=200&smart_format=true&vad_events=true";

// Progress is logged once per 50 chunks, at 50, 100, 150 and so on.
constexpr std::uint64_t kProgressEvery = 50;

std::mutex settings_mutex;
// Copied under the lock by start, so a change affects only streams started afterwards.
StreamSettings settings;  // under settings_mutex

Task<void> audio_sender(net::WebSocketWriter writer, runtime::Receiver<AudioChunk> audio_rx,
                        std::shared_ptr<std::atomic<bool>> running) {
  diag::out("[deepgram] Audio sender task started");
  std::uint64_t chunks_sent = 0;
  std::uint64_t bytes_sent = 0;
  for (;;) {
    // No chunk means the audio queue has ended, which is how stop reaches this task.
    std::optional<AudioChunk> chunk = co_await audio_rx.recv();
    if (!chunk) break;
    // Checked after each chunk arrives, so a chunk taken after stop is not sent.
    if (!running->load()) {
      diag::out("[deepgram] Audio sender: is_running=false, stopping");
      break;
    }
    std::string payload = audio_frame(*chunk);
    const std::uint64_t length = payload.size();
    auto sent = co_await writer.send_binary(std::move(payload));
    if (!sent) {
      diag::errf("[deepgram] Failed to send audio: {} (after {} chunks, {} bytes)",
                 sent.error().message, chunks_sent, bytes_sent);
      break;
    }
    ++chunks_sent;
    bytes_sent += length;
    if (chunks_sent % kProgressEvery == 0) {
      diag::outf("[deepgram] Audio sender: sent {} chunks, {} bytes total", chunks_sent,
                 bytes_sent);
    }
  }
  (void)co_await writer.close();  // the stream ends either way
  diag::outf("[deepgram] Audio sender task ended (sent {} chunks, {} bytes)", chunks_sent,
             bytes_sent);
  // From here on every send fails; what is still queued is dropped.
  audio_rx.close();
  while (audio_rx.try_recv()) {
  }
}

Task<void> receiver(net::WebSocketReader reader, std::shared_ptr<std::atomic<bool>> running,
                    runtime::Sender<TranscriptEvent> transcript_tx) {
  diag::out("[deepgram] Receiver task started");
  for (;;) {
    auto message = co_await reader.next();
    // The result holds an error or an optional message; an empty optional is the end of the
    // stream, checked before the running flag.
    if (message && !message->has_value()) break;  // no more messages
    // After stop, errors and data are neither logged nor forwarded.
    if (!running->load()) break;                  // stopped: the message is not read
    if (!message) {
      diag::errf("[deepgram] WebSocket error: {}", message.error().message);
      break;
    }
    net::WebSocketMessage& m = **message;
    if (m.kind == net::WebSocketMessage::Kind::Close) {
      diag::out("[deepgram] WebSocket closed by server");
      break;
    }
    // Only text frames carry results; binary and other frames are skipped.
    if (m.kind != net::WebSocketMessage::Kind::Text) continue;
    auto response = decode_response(m.data);
    // An unreadable frame is dropped without logging, and reading goes on.
    if (!response) continue;
    std::optional<TranscriptEvent> event = transcript_event(*response);
    if (!event) continue;
    if (event->is_final) diag::outf("[deepgram] Final: {}", event->text);
    TranscriptEvent queued = std::move(*event);
    // Waits while 100 events are queued, which also pauses reading; a failed send means the caller
    // dropped the transcript queue.
    if (!co_await transcript_tx.send(std::move(queued))) break;
  }
  diag::out("[deepgram] Receiver task ended");
}

}  // namespace

StreamSettings stream_settings() {
  std::lock_guard lock(settings_mutex);
  return settings;
}

void set_stream_settings(StreamSettings changed) {
  std::lock_guard lock(settings_mutex);
  settings = std::move(changed);
}

std::string deepgram_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return fmt::format("{}/v1/listen?{}", endpoint, kQuery);
}

std::string audio_frame(const AudioChunk& chunk) {
  std::string bytes(chunk.size() * 2, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE and is written as bytes 0xFE
    // then 0xFF.
    const auto value = static_cast<std::uint16_t>(chunk[i]);
    bytes[2 * i] = static_cast<char>(value & 0xff);
    bytes[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return bytes;
}

std::expected<DeepgramResponse, std::string> decode_response(std::string_view text) {
  auto decoded = json::decode_document<DeepgramResponse>(text);
  if (!decoded) return std::unexpected(decoded.error().message);
  return std::move(*decoded);
}

std::optional<TranscriptEvent> transcript_event(const DeepgramResponse& response) {
  // Other message types, such as voice-activity events, yield nothing.
  if (response.type != "Results" || !response.channel) return std::nullopt;
  const auto& alternatives = response.channel->alternatives;
  if (alternatives.empty() || alternatives.front().transcript.empty()) return std::nullopt;
  const Alternative& first = alternatives.front();
  TranscriptEvent event;
  event.text = first.transcript;
  if (first.words) {
    for (const auto& w : *first.words)
      event.words.push_back({w.word, w.start, w.end, w.confidence});
  }
  event.confidence = first.confidence;
  // A result without is_final counts as interim.
  event.is_final = response.is_final.value_or(false);
  return event;
}

DeepgramStreamer::DeepgramStreamer(std::string api_key)
    : api_key_(std::move(api_key)), running_(std::make_shared<std::atomic<bool>>(false)) {}
DeepgramStreamer::DeepgramStreamer(DeepgramStreamer&&) noexcept = default;
DeepgramStreamer& DeepgramStreamer::operator=(DeepgramStreamer&&) noexcept = default;
DeepgramStreamer::~DeepgramStreamer() = default;

Task<std::expected<runtime::Receiver<TranscriptEvent>, AudioError>> DeepgramStreamer::start() {
  if (running_->load()) co_return std::unexpected(AudioError::capture("Already streaming"));
  std::string url = deepgram_url(net::speech_url());
  diag::out("[deepgram] Connecting to Deepgram...");
  std::vector<net::Header> headers{{"Authorization", fmt::format("Token {}", api_key_)}};
  // A snapshot: a settings change during the stream does not alter its send timeout.
  const StreamSettings current = stream_settings();
  net::WebSocketOptions options;
  options.send_timeout = current.send_timeout;
  // The connection lives on the streaming thread, beside the feeders that write to it. (Wrapped
  // in an optional: what co_spawn hands back must be default-constructible.)
  using Connected = std::expected<net::WebSocketConnection, net::WebSocketError>;
  auto open = [url = std::move(url), headers = std::move(headers),
               options = std::move(options)]() mutable -> Task<std::optional<Connected>> {
    co_return co_await net::connect_websocket(std::move(url), std::move(headers),
                                              std::move(options));
  };
  // Runs the connect on the streaming thread; awaiting resumes this coroutine with the result.
  auto connecting = asio::co_spawn(stream_loop(), std::move(open), asio::use_awaitable);
  std::optional<Connected> opened = co_await std::move(connecting);
  // The lambda always co_returns a value, so the optional is never empty here.
  Connected& connection = *opened;
  if (!connection) {
    const auto& error = connection.error();
    if (error.kind == net::WebSocketError::Kind::Request) {
      co_return std::unexpected(
          AudioError::capture(fmt::format("Failed to build request: {}", error.message)));
    }
    co_return std::unexpected(
        AudioError::capture(fmt::format("WebSocket connection failed: {}", error.message)));
  }
  diag::out("[deepgram] Connected to Deepgram!");

  // The queues are made only after a successful connect, so a failed start leaves no audio queue
  // and send_audio keeps dropping chunks.
  auto [audio_tx, audio_rx] = runtime::make_channel<AudioChunk>(kAudioQueueCapacity);
  audio_tx_ = std::move(audio_tx);
  auto [transcript_tx, transcript_rx] =
      runtime::make_channel<TranscriptEvent>(kTranscriptQueueCapacity);
  // Set before spawning so neither task sees false at its first message.
  running_->store(true);

  // Both tasks run on the connection's strand (on the streaming thread), where its operations
  // start without a hand-off.
  auto executor = connection->writer.executor();
  runtime::spawn(executor,
                 audio_sender(std::move(connection->writer), std::move(audio_rx), running_));
  runtime::spawn(executor,
                 receiver(std::move(connection->reader), running_, std::move(transcript_tx)));
  co_return std::move(transcript_rx);
}

Task<std::expected<void, AudioError>> DeepgramStreamer::send_audio(AudioChunk chunk) const {
  if (!audio_tx_) co_return std::expected<void, AudioError>{};
  // A local copy of the sending end stays alive for the whole wait, even if stop resets audio_tx_
  // meanwhile.
  runtime::Sender<AudioChunk> tx = *audio_tx_;
  if (!co_await tx.send(std::move(chunk)))
    co_return std::unexpected(AudioError::capture("Audio channel closed"));
  co_return std::expected<void, AudioError>{};
}

void DeepgramStreamer::stop() {
  diag::out("[deepgram] Stopping stream...");
  running_->store(false);
  // Dropping the stored sending end lets the sender task's recv end once no other sending end
  // remains.
  audio_tx_.reset();
}

bool DeepgramStreamer::is_running() const { return running_->load(); }

}  // namespace tavelo::audio

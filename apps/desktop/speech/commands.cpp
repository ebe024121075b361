/*
 * Implements the transcription commands the page calls. Dual live transcription fetches a
 * speech-service key from the backend and starts one streamer per source. For each source it
 * spawns a transcript forwarder on the command's executor and an audio feeder on the shared
 * streaming loop. The other commands start and stop the microphone capture alone, upload what the
 * microphone gathered as a WAV file for one transcription, and report fixed audio levels. Capture
 * and streamer slots are shared objects reached through the command context under asynchronous
 * read-write locks: starts and stops take write locks on the streamer slots, while feeders take
 * read locks each tick. transcription_commands lists every command with the shared objects it
 * declares.
 */
#include "speech/commands.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "account/backend.hpp"
#include "core/state.hpp"
#include "diag/console.hpp"
#include "json/json.hpp"
#include "net/decode.hpp"
#include "runtime/runtime.hpp"
#include "speech/capture_slots.hpp"
#include "speech/deepgram.hpp"
#include "speech/stream_loop.hpp"
#include "speech/streamer_slots.hpp"

namespace tavelo::app {

// The page's form of one transcript result: the source's speaker label, the text, whether the
// service marked it final, and its confidence.
struct LabeledTranscript {
  std::string speaker;
  std::string text;
  bool is_final = false;
  float confidence = 0;
};

}  // namespace tavelo::app

namespace tavelo::json {
// Describes LabeledTranscript to the json library by name and field list, which the forwarder's
// json::to_json call relies on.
template <>
struct Record<app::LabeledTranscript> {
  static constexpr std::string_view name = "LabeledTranscript";
  static constexpr auto fields =
      std::make_tuple(field("speaker", &app::LabeledTranscript::speaker),
                      field("text", &app::LabeledTranscript::text),
                      field("is_final", &app::LabeledTranscript::is_final),
                      field("confidence", &app::LabeledTranscript::confidence));
};
}  // namespace tavelo::json

namespace tavelo::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using audio::AudioChunk;
using audio::DeepgramStreamer;
using audio::TranscriptEvent;
using runtime::Task;

// The event name under which every transcript of either source reaches the page; the speaker field
// tells them apart.
constexpr std::string_view kTranscriptEvent = "deepgram-transcript";
// The feeders write a status line once every this many ticks; at one tick per 20 ms that is one
// line per second.
constexpr std::uint64_t kLineEvery = 50;
// transcribe_audio_chunk uploads nothing shorter than this; at the WAV's 16000 samples per second
// that is three seconds of audio.
constexpr std::size_t kMinimumUploadSamples = 48000;
// The RMS below which a chunk counts as silence, on the 0 to 1 scale of root_mean_square; 0.001 is
// about 33 in raw sample units.
constexpr float kSilence = 0.001f;

// What tells the two audio sources apart in events and console lines.
struct Source {
  std::string_view speaker;           // of its events
  std::string_view word;              // "MIC", "SYSTEM"
  std::string_view emit_name;         // "mic", "system" in the emit failure line
  std::string_view missing_capture;   // the feeder's tick-1 line when the slot is empty
  std::string_view inactive_capture;  // the feeder's line every 50 ticks when inactive
};

constexpr Source kMic{"you", "MIC", "mic", "[tavelo] MIC audio feeder: mic capture is None!",
                      "[tavelo] MIC audio feeder: mic not active"};
constexpr Source kSystem{"them", "SYSTEM", "system",
                         "[tavelo] SYSTEM audio feeder: system capture is None!",
                         "[tavelo] SYSTEM audio feeder: system capture not active"};

// The success result of a command that has nothing to return: JSON null.
CommandResult null_result() { return nlohmann::ordered_json(); }

// ---------------------------------------------------------------------------------------------
// The tasks of one stream

Task<void> transcript_forwarder(shell::Host& host, runtime::Receiver<TranscriptEvent> transcripts,
                                Source source) {
  diag::outf("[tavelo] {} transcript forwarder started", source.word);
  for (;;) {
    // While the page is behind, results stay in the streamer's bounded queue, and once that is
    // full its receiver stops reading the connection: a service that floods waits there.
    co_await room_for_events(host);
    std::optional<TranscriptEvent> event = co_await transcripts.recv();
    // An empty receive means the streamer closed its queue, which ends the forwarder.
    if (!event) break;
    // The word list stays here: the page gets the text alone.
    LabeledTranscript labeled{std::string(source.speaker), std::move(event->text), event->is_final,
                              event->confidence};
    auto emitted = emit_event(host, kTranscriptEvent, json::to_json(labeled));
    // A failed emit ends the forwarder, so later results of this stream are no longer read from
    // the receiver.
    if (!emitted) {
      diag::errf("[tavelo] Failed to emit {} transcript: {}", source.emit_name, emitted.error());
      break;
    }
  }
  diag::outf("[tavelo] {} transcript forwarder ended", source.word);
}

// Moves what the capture gathered to the streamer every 20 ms, until the streamer slot is empty
// or its streamer stopped. Runs on the streaming thread, where the feeders of both sources share
// one timer and a chunk reaches its connection without waking another thread.
template <class Streamers, class CaptureSlot>
Task<void> audio_feeder(std::shared_ptr<Streamers> streamers, std::shared_ptr<CaptureSlot> captures,
                        Source source) {
  diag::outf("[tavelo] {} audio feeder started", source.word);
  std::uint64_t tick = 0;
  std::uint64_t total_samples_sent = 0;
  std::uint64_t empty_reads = 0;
  // Both sources' feeders subscribe to the same shared tick.
  audio::SharedTick::Subscription interval(audio::feeder_tick());
  for (;;) {
    co_await interval.next();
    ++tick;
    bool running = false;
    {
      // The read lock is held only for this check; once a restart or a stop empties the slot or
      // stops the streamer, the next tick ends the feeder.
      auto slot = co_await streamers->slot->read();
      running = slot->has_value() && (*slot)->is_running();
    }
    if (!running) {
      diag::outf("[tavelo] {} audio feeder: streamer not running, stopping", source.word);
      diag::outf("[tavelo] {} audio feeder ended (total_samples_sent={})", source.word,
                 total_samples_sent);
      co_return;
    }

    AudioChunk samples;
    bool read = false;
    {
      auto capture = co_await captures->read();
      if (!capture->has_value()) {
        // Logged only on the first tick, since an empty capture slot stays empty for the life of
        // the process.
        if (tick == 1) diag::out(source.missing_capture);
      } else if (!(*capture)->is_active()) {
        // Logs on ticks 1, 51, 101 and so on, so the first tick that finds the capture inactive is
        // always reported.
        if ((tick - 1) % kLineEvery == 0) diag::out(source.inactive_capture);
      } else {
        read = true;
        auto taken = (*capture)->read_samples();
        if (taken) samples = std::move(*taken);  // a failed read counts as no samples
      }
    }

    // empty_reads counts only reads from an active capture that returned nothing; a missing or
    // inactive capture adds nothing.
    if (read && samples.empty()) {
      ++empty_reads;
    } else if (!samples.empty()) {
      // Counted before the send, so the total includes chunks that the send loses or that an
      // emptied slot never receives.
      total_samples_sent += samples.size();
      // The slot's read lock is held while the queue is full, so a restart waits for this chunk.
      auto slot = co_await streamers->slot->read();
      // The slot may have been emptied between the running check and here; then the chunk is
      // discarded.
      if (slot->has_value()) {
        (void)co_await (*slot)->send_audio(std::move(samples));  // a lost chunk is not reported
      }
    }

    // The progress line falls on ticks 50, 100, 150 and so on.
    if (tick % kLineEvery == 0) {
      diag::outf("[tavelo] {} audio feeder: tick={}, total_samples_sent={}, empty_reads={}",
                 source.word, tick, total_samples_sent, empty_reads);
    }
  }
}

// Empties a streamer slot, stopping what it held.
Task<bool> stop_streamer(StreamerSlot& slot) {
  // The write lock waits for feeders holding read locks, including one waiting inside send_audio.
  auto streamer = co_await slot.write();
  // Reports false when the slot was already empty; stop_deepgram_streaming ignores the result.
  if (!streamer->has_value()) co_return false;
  (*streamer)->stop();
  streamer->reset();
  co_return true;
}

// ---------------------------------------------------------------------------------------------
// The speech-service key

Task<std::expected<std::string, std::string>> fetch_deepgram_key(std::string base,
                                                                 std::string token) {
  const std::string url = backend::join(base, "/api/stt/deepgram-key");
  diag::outf("[tavelo] Fetching Deepgram key from: {}", url);
  auto request = net::Request::get(url).bearer(token);
  auto response = co_await backend::send(std::move(request));
  if (!response) {
    // A transport failure, before any status arrives.
    diag::outf("[tavelo] ERROR: Failed to fetch Deepgram key: {}", response.error().message);
    co_return std::unexpected(
        fmt::format("Failed to fetch Deepgram key: {}", response.error().message));
  }
  diag::outf("[tavelo] Deepgram key response status: {}", response->status_line());
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    // Only the console copy goes through scrub with the token; the returned message carries the
    // text as received.
    diag::outf("[tavelo] ERROR: Failed to get Deepgram key: {}", backend::scrub(text, {token}));
    co_return std::unexpected(fmt::format("Failed to get Deepgram key: {}", text));
  }
  auto body = co_await response->bytes();
  std::optional<json::Value> value;
  std::string failure;
  // A failed body read and a parse failure end in the same console line and returned message.
  if (!body) {
    failure = body.error().message;
  } else if (auto parsed = json::parse(*body); !parsed) {
    failure = net::decoding_error(parsed.error().message).message;
  } else {
    value = std::move(*parsed);
  }
  if (!value) {
    diag::outf("[tavelo] ERROR: Failed to parse Deepgram key response: {}", failure);
    co_return std::unexpected(failure);
  }
  // unique_member fails when apiKey appears more than once; an absent key comes back as null and
  // is handled below.
  auto found = net::unique_member(*value, "apiKey");
  if (!found) {
    diag::outf("[tavelo] ERROR: Failed to parse Deepgram key response: {}", found.error().message);
    co_return std::unexpected(std::move(found.error().message));
  }
  const json::Value* key = *found;
  if (key == nullptr || !key->is_string()) {
    // The reply is shown as it came, less anything that echoes the bearer.
    const std::string shown = backend::scrub(std::string(*body), {token});
    diag::outf("[tavelo] ERROR: No apiKey in response: {}", shown);
    co_return std::unexpected("No apiKey in response");
  }
  co_return key->as_string();
}

// ---------------------------------------------------------------------------------------------
// Live transcription of both sources

// Stops what ran before, waits, and fetches the speech-service key.
Task<std::expected<std::string, std::string>> restart_and_fetch_key(CommandContext& ctx) {
  {
    // Each slot is emptied under its own write lock, released before the next slot is taken, and
    // the feeders of the old streamers find their slots empty on their next tick.
    auto slot = co_await ctx.shared<MicDeepgramStreamer>().slot->write();
    if (slot->has_value()) {
      diag::out("[tavelo] Stopping existing mic Deepgram streamer before restart");
      (*slot)->stop();
      slot->reset();
    }
  }
  {
    auto slot = co_await ctx.shared<SystemDeepgramStreamer>().slot->write();
    if (slot->has_value()) {
      diag::out("[tavelo] Stopping existing system Deepgram streamer before restart");
      (*slot)->stop();
      slot->reset();
    }
  }
  // At one feeder tick per 20 ms, the 100 ms pause spans about five ticks in which the old feeders
  // can see their empty slots.
  co_await runtime::sleep(100ms);

  std::string base;
  {
    // The URL is copied out inside the block, so the state lock is released before the token is
    // read and the request is sent.
    auto state = co_await ctx.shared<SharedState>().read();
    diag::outf("[tavelo] Backend URL: {}", state->settings.backend_url);
    base = state->settings.backend_url;
  }
  // The backend call goes ahead with whatever read_token_or_placeholder yields.
  std::string token = co_await backend::read_token_or_placeholder();
  co_return co_await fetch_deepgram_key(std::move(base), std::move(token));
}

// The microphone ("you"), which is required.
Task<std::expected<void, std::string>> start_mic_stream(CommandContext& ctx, std::string key) {
  auto streamers = ctx.shared_handle<MicDeepgramStreamer>();
  auto captures = ctx.shared_handle<MicCaptureSlot>();
  diag::out("[tavelo] Setting up MIC stream (You)...");
  DeepgramStreamer mic(std::move(key));
  // The streamer is started before it goes into the slot, so a failed start leaves the slot as the
  // restart left it.
  auto transcripts = co_await mic.start();
  if (!transcripts) {
    const std::string text = transcripts.error().display();
    diag::outf("[tavelo] ERROR: Failed to start mic Deepgram streamer: {}", text);
    co_return std::unexpected(text);
  }
  {
    auto slot = co_await streamers->slot->write();
    *slot = std::move(mic);  // one left by a concurrent start is dropped without stop
  }
  {
    auto capture = co_await captures->read();
    if (!capture->has_value()) co_return std::unexpected("Microphone not initialized");
    (*capture)->start();
    diag::out("[tavelo] Mic capture started");
  }
  const runtime::Executor executor = co_await asio::this_coro::executor;
  // The forwarder keeps the host reference and runs on the command's executor, while the feeder
  // runs on the streaming loop that both sources' feeders share.
  runtime::spawn(executor, transcript_forwarder(ctx.host(), std::move(*transcripts), kMic));
  runtime::spawn(audio::stream_loop(), audio_feeder(streamers, captures, kMic));
  co_return std::expected<void, std::string>{};
}

// The capture's start under its slot's read lock; on failure the system streamer is stopped
// while that lock is still held (capture slot first, then streamer slot).
Task<bool> start_system_capture(CommandContext& ctx) {
  auto capture = co_await ctx.shared<SystemCaptureSlot>().read();
  std::expected<void, audio::AudioError> started;
  // An absent capture counts as a failure; an already active capture leaves started at its
  // default, which is success, so it is reported as started.
  if (!capture->has_value()) {
    started = std::unexpected(audio::AudioError::capture("System audio capture not available"));
  } else if (!(*capture)->is_active()) {
    const audio::SCKSystemAudioCapture& system_capture = **capture;
    // Opening the stream waits for the sound server: off the runtime's workers.
    auto open = [&system_capture] { return system_capture.start(); };
    // The capture read lock stays held while the blocking start runs elsewhere.
    started = co_await runtime::run_blocking(std::move(open));
  }
  if (started) {
    diag::out("[tavelo] System audio capture started");
    co_return true;
  }
  diag::errf("[tavelo] WARNING: System audio capture failed: {}. Continuing with MIC only.",
             started.error().display());
  {
    auto slot = co_await ctx.shared<SystemDeepgramStreamer>().slot->write();
    if (slot->has_value()) {
      (*slot)->stop();
      slot->reset();
    }
    // Logged while the streamer slot's write lock is still held.
    diag::out("[tavelo] Deepgram dual streaming started (MIC only, system audio unavailable)");
  }
  co_return false;
}

// The system audio ("them"), which is optional: any failure leaves the microphone alone.
Task<void> start_system_stream(CommandContext& ctx, std::string key) {
  auto streamers = ctx.shared_handle<SystemDeepgramStreamer>();
  auto captures = ctx.shared_handle<SystemCaptureSlot>();
  diag::out("[tavelo] Setting up SYSTEM AUDIO stream (Them)...");
  bool present = false;
  {
    auto capture = co_await captures->read();
    // Presence is checked first, so no system streamer is opened when there is no capture to feed
    // it.
    present = capture->has_value();
  }
  if (!present) {
    diag::out("[tavelo] WARNING: System audio capture not available, only mic will be transcribed");
    diag::out("[tavelo] Deepgram dual streaming fully started!");
    co_return;
  }
  DeepgramStreamer system(std::move(key));
  auto transcripts = co_await system.start();
  if (!transcripts) {
    diag::errf(
        "[tavelo] WARNING: Failed to start system Deepgram streamer: {}. Continuing with MIC only.",
        transcripts.error().display());
    diag::out("[tavelo] Deepgram streaming started (MIC only, system Deepgram failed)");
    co_return;
  }
  {
    auto slot = co_await streamers->slot->write();
    *slot = std::move(system);
  }
  // On false, start_system_capture has already stopped the streamer and emptied its slot.
  if (!co_await start_system_capture(ctx)) co_return;  // the transcript queue is dropped
  const runtime::Executor executor = co_await asio::this_coro::executor;
  runtime::spawn(executor, transcript_forwarder(ctx.host(), std::move(*transcripts), kSystem));
  runtime::spawn(audio::stream_loop(), audio_feeder(streamers, captures, kSystem));
  diag::out("[tavelo] Deepgram dual streaming fully started!");
}

// Only a key failure or a microphone failure reaches the page as an error; any failure on the
// system side still returns null.
Task<CommandResult> start_deepgram_streaming(CommandContext& ctx) {
  diag::out("[tavelo] start_deepgram_streaming called (dual stream mode)");
  auto key = co_await restart_and_fetch_key(ctx);
  if (!key) co_return std::unexpected(std::move(key.error()));
  diag::outf("[tavelo] Got Deepgram API key ({} chars)", key->size());
  // Each stream gets its own copy of the key, since each start consumes its string.
  std::string mic_key = *key;
  auto mic = co_await start_mic_stream(ctx, std::move(mic_key));
  if (!mic) co_return std::unexpected(std::move(mic.error()));
  std::string system_key = *key;
  co_await start_system_stream(ctx, std::move(system_key));
  co_return null_result();
}

// Streamers are emptied before the captures stop, so each feeder ends on its next tick; an empty
// slot is skipped without error.
Task<CommandResult> stop_deepgram_streaming(CommandContext& ctx) {
  diag::out("[tavelo] stop_deepgram_streaming called");
  co_await stop_streamer(*ctx.shared<MicDeepgramStreamer>().slot);
  co_await stop_streamer(*ctx.shared<SystemDeepgramStreamer>().slot);
  {
    // A failed microphone stop is discarded here, so the command still succeeds.
    auto capture = co_await ctx.shared<MicCaptureSlot>().read();
    if (capture->has_value()) {
      const audio::MicCapture& mic = **capture;
      // Joins the capture thread: off the runtime's workers.
      auto stop = [&mic] { return mic.stop(); };
      (void)co_await runtime::run_blocking(std::move(stop));
    }
  }
  {
    auto capture = co_await ctx.shared<SystemCaptureSlot>().read();
    if (capture->has_value()) {
      const audio::SCKSystemAudioCapture& system = **capture;
      auto stop = [&system] { system.stop(); };
      co_await runtime::run_blocking(std::move(stop));
    }
  }
  diag::out("[tavelo] Deepgram streaming stopped (both streams)");
  co_return null_result();
}

// Reports only the microphone streamer; the system streamer is not consulted.
Task<CommandResult> is_deepgram_streaming(CommandContext& ctx) {
  auto slot = co_await ctx.shared<MicDeepgramStreamer>().slot->read();
  co_return slot->has_value() && (*slot)->is_running();
}

// ---------------------------------------------------------------------------------------------
// The microphone alone

Task<CommandResult> start_live_transcription(CommandContext& ctx) {
  diag::out("[tavelo] start_live_transcription called");
  // Starts the microphone capture alone, without any streamer, feeder or forwarder.
  auto capture = co_await ctx.shared<MicCaptureSlot>().read();
  if (!capture->has_value()) {
    diag::out("[tavelo] ERROR: Microphone capture not initialized!");
    co_return std::unexpected(
        "Microphone capture not initialized. Please check your microphone permissions.");
  }
  diag::out("[tavelo] Mic capture found, starting...");
  (*capture)->start();
  diag::out("[tavelo] Live transcription started successfully");
  co_return null_result();
}

Task<CommandResult> stop_live_transcription(CommandContext& ctx) {
  auto capture = co_await ctx.shared<MicCaptureSlot>().read();
  if (!capture->has_value()) co_return std::unexpected("Microphone capture not initialized");
  const audio::MicCapture& mic = **capture;
  // Unlike the dual stop, a failed stop reaches the page as the command's error.
  auto stop = [&mic] { return mic.stop(); };
  auto stopped = co_await runtime::run_blocking(std::move(stop));
  if (!stopped) co_return std::unexpected(stopped.error().display());
  diag::out("[tavelo] Live transcription stopped");
  co_return null_result();
}

Task<CommandResult> is_transcription_active(CommandContext& ctx) {
  auto capture = co_await ctx.shared<MicCaptureSlot>().read();
  co_return capture->has_value() && (*capture)->is_active();
}

nlohmann::ordered_json empty_transcription() {
  nlohmann::ordered_json result;
  result["text"] = "";
  result["segments"] = nlohmann::ordered_json::array();
  result["is_final"] = false;
  return result;
}

// Uploads the gathered microphone samples as a WAV form part to the backend and returns the text
// and segments; an inactive capture, too little audio or silence returns the empty, non-final
// result instead.
Task<CommandResult> transcribe_audio_chunk(CommandContext& ctx, std::string auth_token) {
  std::vector<std::int16_t> samples;
  {
    auto capture = co_await ctx.shared<MicCaptureSlot>().read();
    if (!capture->has_value()) co_return std::unexpected("Microphone capture not initialized");
    if (!(*capture)->is_active()) co_return empty_transcription();
    auto taken = (*capture)->read_samples();
    // A failed read fails the command, unlike in the feeder, where it counts as no samples.
    if (!taken) co_return std::unexpected(taken.error().display());
    samples = std::move(*taken);
  }
  if (samples.size() < kMinimumUploadSamples) {
    diag::outf("[tavelo] Not enough audio yet: {} samples (need {})", samples.size(),
               kMinimumUploadSamples);
    co_return empty_transcription();
  }
  // Constant samples of 30 give an RMS of 30 / 32768, about 0.0009, under 0.001, so they count as
  // silent.
  const float rms = root_mean_square(samples);
  if (rms < kSilence) {
    diag::outf("[tavelo] Audio is silent (RMS: {:.4f}), skipping", rms);
    co_return empty_transcription();
  }
  diag::outf("[tavelo] Audio level OK (RMS: {:.4f})", rms);
  diag::outf("[tavelo] Got {} audio samples (RMS: {:.4f}), sending for transcription...",
             samples.size(), rms);
  auto wav = samples_to_wav(samples);
  if (!wav) co_return std::unexpected(std::move(wav.error()));

  // The base URL comes from the shared state.
  const std::string base = co_await backend::base_url(ctx.shared<SharedState>());
  std::vector<net::FormPart> form;
  form.push_back(net::FormPart{"audio", std::move(*wav), "audio.wav", "audio/wav"});
  auto request = net::Request::post(backend::join(base, "/api/stt/transcribe"))
                     .bearer(auth_token)
                     .multipart(std::move(form));
  auto response = co_await backend::send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error().message));
  if (!response->success()) {
    const std::string text = co_await backend::failure_text(*response);
    co_return std::unexpected(fmt::format("Transcription failed: {}", text));
  }
  auto body = co_await response->bytes();
  if (!body) co_return std::unexpected(std::move(body.error().message));
  auto value = json::parse(*body);
  if (!value) co_return std::unexpected(net::decoding_error(value.error().message).message);

  // A key read here and given twice is a decoding failure, as for records.
  auto text = net::unique_member(*value, "text");
  if (!text) co_return std::unexpected(std::move(text.error().message));
  auto list = net::unique_member(*value, "segments");
  if (!list) co_return std::unexpected(std::move(list.error().message));

  nlohmann::ordered_json result;
  // A missing or non-string text becomes an empty string rather than an error.
  result["text"] = *text != nullptr && (*text)->is_string() ? (*text)->as_string() : std::string();
  auto segments = nlohmann::ordered_json::array();
  if (*list != nullptr && (*list)->is_array()) {
    // Accepts float, signed and unsigned JSON numbers for start and end, all converted to double.
    const auto number = [](const json::Value* v) -> std::optional<double> {
      if (v == nullptr) return std::nullopt;
      if (v->is_float()) return v->as_float();
      if (v->is_int()) return static_cast<double>(v->as_int());
      if (v->is_uint()) return static_cast<double>(v->as_uint());
      return std::nullopt;
    };
    for (const auto& element : (*list)->array()) {
      // Elements that are not objects are skipped.
      if (!element.is_object()) continue;
      auto t = net::unique_member(element, "text");
      if (!t) co_return std::unexpected(std::move(t.error().message));
      auto start_member = net::unique_member(element, "start");
      if (!start_member) co_return std::unexpected(std::move(start_member.error().message));
      auto end_member = net::unique_member(element, "end");
      if (!end_member) co_return std::unexpected(std::move(end_member.error().message));
      auto start = number(*start_member);
      auto end = number(*end_member);
      // A segment without string text or numeric start and end is skipped, but a key given twice
      // in any segment fails the whole command.
      if (*t == nullptr || !(*t)->is_string() || !start || !end) continue;
      nlohmann::ordered_json segment;
      segment["text"] = (*t)->as_string();
      segment["start"] = *start;
      segment["end"] = *end;
      segments.push_back(std::move(segment));
    }
  }
  result["segments"] = std::move(segments);
  // Only a result parsed from the backend's reply is marked final.
  result["is_final"] = true;
  co_return result;
}

Task<CommandResult> start_audio_capture(CommandContext& ctx) {
  auto state = co_await ctx.shared<SharedState>().write();
  // Fails when the shared state marks a meeting active; otherwise it only logs, and the write lock
  // changes nothing.
  if (state->meeting.is_active) co_return std::unexpected("Audio capture already active");
  diag::out("[tavelo] Audio capture started");
  co_return null_result();
}

Task<CommandResult> stop_audio_capture(CommandContext& ctx) {
  auto state = co_await ctx.shared<SharedState>().read();
  // Fails unless the shared state marks a meeting active; otherwise it only logs.
  if (!state->meeting.is_active) co_return std::unexpected("Audio capture not active");
  diag::out("[tavelo] Audio capture stopped");
  co_return null_result();
}

// Every level is a constant zero and voice_detected is always false.
Task<CommandResult> get_audio_levels(CommandContext&) {
  nlohmann::ordered_json levels;
  levels["mic_level"] = json::shortest(0.0f);
  levels["system_level"] = json::shortest(0.0f);
  levels["output_level"] = json::shortest(0.0f);
  levels["voice_detected"] = false;
  co_return levels;
}

// Little-endian, low byte first, as RIFF needs: 0x1234 is written as 0x34 then 0x12.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  // Shifts of 0, 8, 16 and 24 write the four bytes lowest first.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

// Writes a 44-byte header for mono 16-bit PCM at 16000 samples per second, then the samples.
std::expected<std::string, std::string> samples_to_wav(std::span<const std::int16_t> samples) {
  // The RIFF sizes are 32-bit: a longer recording cannot be written.
  constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 36;
  // Two bytes per sample: 48000 samples give 96000 data bytes and a 96044-byte file.
  const std::uint64_t data_size = static_cast<std::uint64_t>(samples.size()) * 2;
  if (data_size > kMaxData) return std::unexpected("Too many samples for a WAV file");
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  put_u32(out, static_cast<std::uint32_t>(36 + data_size));
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);     // format chunk size
  put_u16(out, 1);      // PCM
  put_u16(out, 1);      // channels
  put_u32(out, 16000);  // samples per second
  // 16000 samples per second times 2 bytes per frame.
  put_u32(out, 32000);  // bytes per second
  put_u16(out, 2);      // bytes per frame
  put_u16(out, 16);     // bits per sample
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(data_size));
  // The cast to uint16 keeps the two's-complement bits, so -1 is written as 0xFF 0xFF.
  for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
  return out;
}

float root_mean_square(std::span<const std::int16_t> samples) {
  // Empty input gives 0 and avoids a division by zero.
  if (samples.empty()) return 0.0f;
  double sum = 0;
  // The sum is kept in double, where 32768 squared for every sample of a long recording still
  // fits.
  for (std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  // Dividing by 32768 puts full scale at 1.0: every sample at -32768 gives exactly 1.
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())) / 32768.0);
}

// Each row names a command, the shared objects it declares, its arguments and its task; only
// transcribe_audio_chunk takes an argument, authToken.
std::vector<CommandRow> transcription_commands() {
  const auto streaming = uses<SharedState, MicCaptureSlot, SystemCaptureSlot, MicDeepgramStreamer,
                              SystemDeepgramStreamer>();
  const auto stopping =
      uses<MicCaptureSlot, SystemCaptureSlot, MicDeepgramStreamer, SystemDeepgramStreamer>();
  std::vector<CommandRow> rows;
  rows.push_back(
      task_command("start_deepgram_streaming", streaming, std::tuple{}, start_deepgram_streaming));
  rows.push_back(
      task_command("stop_deepgram_streaming", stopping, std::tuple{}, stop_deepgram_streaming));
  rows.push_back(task_command("is_deepgram_streaming", uses<MicDeepgramStreamer>(), std::tuple{},
                              is_deepgram_streaming));
  rows.push_back(task_command("start_live_transcription", uses<MicCaptureSlot>(), std::tuple{},
                              start_live_transcription));
  rows.push_back(task_command("stop_live_transcription", uses<MicCaptureSlot>(), std::tuple{},
                              stop_live_transcription));
  rows.push_back(task_command("is_transcription_active", uses<MicCaptureSlot>(), std::tuple{},
                              is_transcription_active));
  rows.push_back(task_command("transcribe_audio_chunk", uses<SharedState, MicCaptureSlot>(),
                              std::tuple{Arg<std::string>{"authToken"}}, transcribe_audio_chunk));
  rows.push_back(
      task_command("start_audio_capture", uses<SharedState>(), std::tuple{}, start_audio_capture));
  rows.push_back(
      task_command("stop_audio_capture", uses<SharedState>(), std::tuple{}, stop_audio_capture));
  // Declares no shared objects, since the levels are fixed.
  rows.push_back(task_command("get_audio_levels", {}, std::tuple{}, get_audio_levels));
  return rows;
}

}  // namespace tavelo::app

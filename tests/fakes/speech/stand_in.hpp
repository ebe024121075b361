#pragma once
// The speech service stand-in: a server on 127.0.0.1 that recognises speech with PocketSphinx.
// On one port it serves
// - the streaming endpoint "/v1/listen" over WebSocket: the handshake must carry the key as
//   "Authorization: Token KEY" (else HTTP 401) and the linear16/16000 query; binary frames of
//   16 kHz mono little-endian samples come in, "Results" messages go out (interim ones while the
//   hypothesis changes, a final one at each pause); a Close frame or a {"type":"CloseStream"}
//   message gets the pending speech's final, then the Close;
// - the one-off upload "POST /api/stt/transcribe" (a multipart form whose "audio" part is a
//   16 kHz mono 16-bit WAV): {"text": ..., "segments": [{"text","start","end"}]};
// - control endpoints for tests: "GET /fake/connections" (what every stream saw and sent) and
//   "POST /fake/close" (every open stream is closed by the service with code 1011).
//
//   SpeechStandIn stand_in({.key = "k", .model = {.words = {{"hello", "world"}}}});
//   auto started = stand_in.start();   // loads the model, listens; the error sentence if not
//   setenv("TAVELO_SPEECH_URL", stand_in.url().c_str(), 1);
//   ... stand_in.connections() ...      // the JSON text of GET /fake/connections

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "speech/recogniser.hpp"

namespace tavelo::fakes::speech {

struct StandInOptions {
  std::string key;
  std::uint16_t port = 0;  // 0: the system picks a free one
  ModelOptions model;
};

class SpeechStandIn {
 public:
  explicit SpeechStandIn(StandInOptions options);
  ~SpeechStandIn();  // stops it
  SpeechStandIn(const SpeechStandIn&) = delete;
  SpeechStandIn& operator=(const SpeechStandIn&) = delete;

  // Loads the model and starts listening on its own threads.
  std::expected<void, std::string> start();
  // Stops listening, ends every connection and joins the threads.
  void stop();

  std::uint16_t port() const;
  std::string url() const;       // "ws://127.0.0.1:PORT"
  std::string http_url() const;  // "http://127.0.0.1:PORT"

  // The same JSON text that GET /fake/connections answers.
  std::string connections() const;
  // What POST /fake/close does: the number of streams it closed.
  std::size_t close_streams();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::fakes::speech

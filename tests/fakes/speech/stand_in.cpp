#include "speech/stand_in.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace tavelo::fakes::speech {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kStreamPath = "/v1/listen";
constexpr std::string_view kUploadPath = "/api/stt/transcribe";
// Cap on one assembled message, counting every fragment so far; going past it closes the stream
// with code 1009.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
constexpr int kDefaultPauseMs = 500;
// Body limit for the HTTP parser: a larger upload fails the read, and serve then shuts the
// connection without an answer.
constexpr std::size_t kMaxUpload = 64 * 1024 * 1024;
// After its own Close the service waits this long for the client's before it hangs up.
constexpr auto kCloseLinger = std::chrono::seconds(5);

// The low four bits of a frame's first byte; read_frame treats any opcode with the 0x8 bit set as
// a control frame.
enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Sec-WebSocket-Accept: Base64 of the SHA-1 of the key and the protocol's fixed GUID.
std::string accept_key(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 20-byte digest is 28 characters plus the terminating NUL that EVP_EncodeBlock
  // writes, so 64 bytes is ample; the returned count excludes the NUL.
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Splits on '&' and then on the first '=', with no percent-decoding; a key without '=' maps to an
// empty string and a repeated key keeps its last value, e.g. "a=1&b&a=2" gives {a: "2", b: ""}.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Non-finite times and confidences become 0, so every number in an outgoing message is a plain
// JSON number.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

// Builds one "Results" message from a hypothesis; speech_final always equals is_final,
// punctuated_word repeats the word unchanged, and duration is end minus start.
Json results_message(const Hypothesis& h, bool is_final) {
  Json words = Json::array();
  for (const auto& w : h.words) {
    words.push_back({{"word", w.word},
                     {"start", finite(w.start)},
                     {"end", finite(w.end)},
                     {"confidence", finite(w.confidence)},
                     {"punctuated_word", w.word}});
  }
  Json alternative = {
      {"transcript", h.text}, {"confidence", finite(h.confidence)}, {"words", std::move(words)}};
  Json channel = {{"alternatives", Json::array({std::move(alternative)})}};
  return Json{{"type", "Results"},
              {"channel_index", Json::array({0, 1})},
              {"duration", finite(h.end - h.start)},
              {"start", finite(h.start)},
              {"is_final", is_final},
              {"speech_final", is_final},
              {"channel", std::move(channel)}};
}

// The samples of a 16 kHz mono 16-bit PCM WAV file, or why it is not one.
std::expected<std::vector<std::int16_t>, std::string> wav_samples(std::string_view wav) {
  // Little-endian readers with no bounds checks of their own; every caller below first checks that
  // the bytes it reads lie inside the view.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(wav[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(wav[at + 1])) << 8;
  };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  // The 12-byte RIFF header must be present before any chunk is walked.
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE")
    return std::unexpected("the audio part is not a WAV file");
  bool format_ok = false;
  // Each chunk is a 4-byte id, a 4-byte size and its body; the loop stops once fewer than 8 header
  // bytes remain.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string_view id = wav.substr(at, 4);
    const std::size_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > wav.size())
        return std::unexpected("the WAV format chunk is cut short");
      // Offsets within the format body: audio format (1 means PCM) at 0, channels at 2, sample
      // rate at 4, bits per sample at 14.
      if (u16(body) != 1 || u16(body + 2) != 1 || u32(body + 4) != 16000 || u16(body + 14) != 16)
        return std::unexpected("the WAV audio must be 16-bit PCM, mono, 16000 Hz");
      format_ok = true;
    } else if (id == "data") {
      if (!format_ok) return std::unexpected("the WAV data comes before its format");
      // A declared size larger than what arrived is clipped to the bytes present, and an odd last
      // byte is dropped; e.g. size 1000 with 601 bytes left gives 300 samples.
      const std::size_t length = std::min(size, wav.size() - body) / 2;
      std::vector<std::int16_t> samples(length);
      for (std::size_t i = 0; i < length; ++i)
        samples[i] = static_cast<std::int16_t>(u16(body + 2 * i));
      return samples;
    }
    // Chunk bodies are padded to an even length: a 25-byte chunk at offset 36 puts the next one at
    // 36 + 8 + 25 + 1 = 70.
    at = body + size + (size & 1);
  }
  return std::unexpected("the WAV file has no data chunk");
}

// The content of the multipart part named `name`.
std::optional<std::string_view> form_part(std::string_view content_type, std::string_view body,
                                          std::string_view name) {
  // The boundary is the text after "boundary=", cut at the first ';' and stripped of one pair of
  // surrounding quotes.
  auto b = content_type.find("boundary=");
  if (b == std::string_view::npos) return std::nullopt;
  std::string boundary(content_type.substr(b + 9));
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    at += delimiter.size();
    // A delimiter followed by "--" is the closing one, so no parts remain.
    if (body.substr(at, 2) == "--") break;
    const auto headers_end = body.find("\r\n\r\n", at);
    if (headers_end == std::string_view::npos) break;
    const std::string_view headers = body.substr(at, headers_end - at);
    const auto content = headers_end + 4;
    // A part's content runs up to the CRLF that comes before the next delimiter, so that CRLF is
    // not part of the content.
    const auto next = body.find("\r\n" + delimiter, content);
    if (next == std::string_view::npos) break;
    // The part is matched by finding name="…" anywhere in its header block.
    if (headers.find(fmt::format("name=\"{}\"", name)) != std::string_view::npos)
      return body.substr(content, next - content);
    // Skips the CRLF so that the next pass starts exactly on the delimiter.
    at = next + 2;
  }
  return std::nullopt;
}

// One per WebSocket handshake attempt, refused ones included, in arrival order; a Conn refers to
// its Record by index, and connections_json reports the whole list.
struct Record {
  std::string path;
  std::string query;
  bool key_matched = false;
  int status = 0;  // the handshake's HTTP status: 101 when the stream opened
  std::uint64_t binary_frames = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> interims;
  std::vector<std::string> finals;
  bool client_closed = false;  // a Close frame or a CloseStream message from the client
  bool closed_by_service = false;
  std::optional<int> close_code;  // the code of the service's Close frame, when it sent one
  bool open = false;
};

// One whole frame for the writer, which always sends it with FIN set and unmasked.
struct OutFrame {
  std::uint8_t opcode;
  std::string payload;
};

// One TCP connection: HTTP requests until it turns into a stream. Everything lives here, not in
// coroutine frames (GCC 12 mislays some coroutine locals).
struct Conn {
  // The two timers run on the io context with the stream's coroutines, while recognition for this
  // connection is serialised on a strand of the pool.
  Conn(asio::io_context& io, tcp::socket s, asio::thread_pool& pool)
      : socket(std::move(s)), wake(io), linger(io), strand(asio::make_strand(pool)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  // A fresh parser is emplaced for every request, because a Beast request parser handles only one
  // message.
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> res;
  // Errors are kept apart by phase: ec for HTTP, rec for the reader and wec for the writer, so the
  // reader and writer never overwrite each other's result.
  beast::error_code ec;

  // The stream, once upgraded.
  std::size_t index = 0;
  std::string message;  // a fragmented message being put together
  // Holds the opcode of a fragmented message's first frame; while it is set, only continuation
  // frames are allowed.
  std::optional<std::uint8_t> message_op;
  beast::error_code rec;
  std::deque<OutFrame> outbox;
  // The writer sleeps on this timer set to the maximum time point, and queue cancels it to wake
  // the writer.
  asio::steady_timer wake;
  beast::error_code wec;
  // Reused encoding buffer for the frame being written, kept alive in the Conn until async_write
  // completes.
  std::string wire;
  bool close_queued = false;  // nothing goes out after the service's Close
  bool close_sent = false;
  bool client_close_seen = false;
  // Turned off as soon as closing begins, so later binary frames are neither counted nor
  // recognised.
  bool accepting_audio = true;
  // Set once, by end_stream; after that, nothing more is queued and the writer stops.
  bool ended = false;
  asio::steady_timer linger;
  // Recognition, touched only on the strand.
  asio::strand<asio::thread_pool::executor_type> strand;
  std::unique_ptr<Recogniser> recogniser;
  std::optional<std::uint8_t> carry;  // the odd byte of a frame, first byte of the next sample

  // The upload's result, made on the pool.
  std::expected<std::vector<Hypothesis>, std::string> upload;
};

}  // namespace

// The Conns, streams and the acceptor are touched only on the io thread, records only under the
// mutex, and each recogniser only on its connection's strand.
struct SpeechStandIn::Impl {
  explicit Impl(StandInOptions o) : options(std::move(o)), acceptor(io) {}

  StandInOptions options;
  std::shared_ptr<Model> model;
  // Two threads, so that a long upload and the streams' recognition can run side by side.
  asio::thread_pool pool{2};  // recognition: audio reading never waits for it
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
  bool running = false;
  // Streams upgraded and not yet ended; end_stream removes them, and stop and close_open_streams
  // walk copies.
  std::vector<std::shared_ptr<Conn>> streams;  // io thread only

  mutable std::mutex mutex;
  std::vector<Record> records;

  // Indexes stay valid because records only ever grows and each Conn's index is assigned under the
  // same mutex.
  template <class F>
  void update(std::size_t index, F f) {
    std::lock_guard lock(mutex);
    f(records[index]);
  }

  // Ends on the first accept error, which is how the loop stops once stop closes the acceptor.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto conn = std::make_shared<Conn>(io, std::move(socket), pool);
      asio::co_spawn(io, serve(std::move(conn)), asio::detached);
    }
  }

  // Serves keep-alive HTTP requests one by one until either side ends the connection; a WebSocket
  // upgrade hands the connection over for good, and upgrade checks the path itself.
  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    for (;;) {
      c->parser.emplace();
      c->parser->body_limit(kMaxUpload);
      co_await http::async_read(c->socket, c->buffer, *c->parser,
                                asio::redirect_error(asio::use_awaitable, c->ec));
      if (c->ec) break;
      if (beast::websocket::is_upgrade(c->parser->get())) {
        co_await upgrade(c);
        co_return;
      }
      co_await answer(c);
      // Stops on a write error or when the response did not keep the connection alive, which
      // copies the request's own wish.
      if (c->ec || !c->res.keep_alive()) break;
    }
    beast::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // --- plain HTTP: the upload and the control endpoints ---

  void respond(Conn& c, http::status status, const Json& body) {
    // Fills c.res without writing it; the version and keep-alive are copied from the request, and
    // prepare_payload sets Content-Length from the body.
    const auto& req = c.parser->get();
    c.res = {};
    c.res.version(req.version());
    c.res.result(status);
    c.res.set(http::field::content_type, "application/json");
    c.res.keep_alive(req.keep_alive());
    c.res.body() = body.dump();
    c.res.prepare_payload();
  }

  static Json error_body(std::string_view sentence) { return Json{{"error", sentence}}; }

  // Whichever branch runs only fills c->res, including transcribe after its pool job, and the
  // single write below sends it.
  asio::awaitable<void> answer(std::shared_ptr<Conn> c) {
    const auto& req = c->parser->get();
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    if (path == "/fake/connections" && req.method() == http::verb::get) {
      // connections_json returns text, which is parsed back so the list can be the whole JSON
      // body.
      respond(*c, http::status::ok, Json::parse(connections_json()));
    } else if (path == "/fake/close" && req.method() == http::verb::post) {
      respond(*c, http::status::ok, Json{{"closed", close_open_streams()}});
    } else if (path == kUploadPath && req.method() == http::verb::post) {
      co_await transcribe(c);
    } else if (path == kUploadPath || path.starts_with("/fake/")) {
      respond(*c, http::status::method_not_allowed, error_body("method not allowed"));
    } else {
      respond(*c, http::status::not_found, error_body("no such path: " + path));
    }
    co_await http::async_write(c->socket, c->res, asio::redirect_error(asio::use_awaitable, c->ec));
  }

  asio::awaitable<void> transcribe(std::shared_ptr<Conn> c) {
    const auto& req = c->parser->get();
    const std::string auth(req[http::field::authorization]);
    // Only the "Bearer " prefix is checked here; the token after it is not compared with anything.
    if (!auth.starts_with("Bearer ")) {
      respond(*c, http::status::unauthorized, error_body("a bearer token is required"));
      co_return;
    }
    auto part = form_part(req[http::field::content_type], req.body(), "audio");
    if (!part) {
      respond(*c, http::status::bad_request,
              error_body("the request must be a multipart form with a part named \"audio\""));
      co_return;
    }
    auto samples = wav_samples(*part);
    if (!samples) {
      respond(*c, http::status::bad_request, error_body(samples.error()));
      co_return;
    }
    auto job = recognise_upload(c, std::move(*samples));
    // Recognition runs on the pool so the io thread keeps serving other connections, and the job
    // leaves its result in c->upload.
    co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
    if (!c->upload) {
      respond(*c, http::status::internal_server_error, error_body(c->upload.error()));
      co_return;
    }
    std::string text;
    Json segments = Json::array();
    // The top-level text joins the finals with single spaces, so finals "hello" and "world" give
    // "hello world"; each final also becomes a segment with its times.
    for (const auto& h : *c->upload) {
      text += (text.empty() ? "" : " ") + h.text;
      segments.push_back({{"text", h.text}, {"start", finite(h.start)}, {"end", finite(h.end)}});
    }
    respond(*c, http::status::ok, Json{{"text", text}, {"segments", std::move(segments)}});
  }

  asio::awaitable<void> recognise_upload(std::shared_ptr<Conn> c,
                                         std::vector<std::int16_t> samples) {
    c->upload = recognise_all(*model, samples);
    co_return;
  }

  // --- the stream's opening handshake ---

  asio::awaitable<void> upgrade(std::shared_ptr<Conn> c) {
    const auto& req = c->parser->get();
    const std::string target(req.target());
    const auto q = target.find('?');
    Record record;
    record.path = target.substr(0, q);
    record.query = q == std::string::npos ? std::string() : target.substr(q + 1);
    // An exact comparison with "Token " followed by the configured key.
    record.key_matched = req[http::field::authorization] == "Token " + options.key;

    const auto params = parse_query(record.query);
    const auto param = [&](const std::string& name) {
      auto it = params.find(name);
      // An absent parameter gives nullopt, so a missing encoding or sample_rate fails its
      // comparison, while a missing channels counts as "1".
      return it == params.end() ? std::optional<std::string>() : it->second;
    };
    http::status status = http::status::switching_protocols;
    std::string refusal;
    if (record.path != kStreamPath) {
      status = http::status::not_found;
      refusal = "no such path: " + record.path;
    } else if (!record.key_matched) {
      status = http::status::unauthorized;
      refusal = "Invalid credentials.";
    } else if (param("encoding") != "linear16" || param("sample_rate") != "16000" ||
               param("channels").value_or("1") != "1") {
      status = http::status::bad_request;
      refusal = "this service takes encoding=linear16, sample_rate=16000 and one channel";
    } else if (req[http::field::sec_websocket_version] != "13" ||
               req[http::field::sec_websocket_key].empty()) {
      status = http::status::bad_request;
      refusal = "not a WebSocket version 13 handshake";
    }
    record.status = static_cast<int>(status);
    record.open = status == http::status::switching_protocols;
    {
      std::lock_guard lock(mutex);
      c->index = records.size();
      records.push_back(std::move(record));
    }
    if (status != http::status::switching_protocols) {
      respond(
          *c, status,
          Json{{"err_code", status == http::status::unauthorized ? "INVALID_AUTH" : "BAD_REQUEST"},
               {"err_msg", refusal}});
      // A refused handshake never keeps the connection: the JSON error is written and then the
      // socket is shut down.
      c->res.keep_alive(false);
      co_await http::async_write(c->socket, c->res,
                                 asio::redirect_error(asio::use_awaitable, c->ec));
      beast::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    // The Record already says 101 and open, so a failed acquire rewrites it as 500 and closed
    // after the error is written.
    auto decoder = model->acquire();
    if (!decoder) {
      respond(*c, http::status::internal_server_error, error_body(decoder.error()));
      c->res.keep_alive(false);
      co_await http::async_write(c->socket, c->res,
                                 asio::redirect_error(asio::use_awaitable, c->ec));
      update(c->index, [](Record& r) {
        r.open = false;
        r.status = 500;
      });
      co_return;
    }
    // The stream's endpointing option is the pause, in milliseconds, that ends an utterance.
    int pause_ms = kDefaultPauseMs;
    // The value is accepted only when the whole string is an integer from 10 to 10000, and
    // otherwise the default stays; "300" gives 300, while "300ms" or "5" leave 500.
    if (auto endpointing = param("endpointing")) {
      int value = 0;
      auto [end, ec] =
          std::from_chars(endpointing->data(), endpointing->data() + endpointing->size(), value);
      if (ec == std::errc() && end == endpointing->data() + endpointing->size() && value >= 10 &&
          value <= 10000)
        pause_ms = value;
    }
    // The recogniser exists before the 101 goes out, so audio can never arrive ahead of it.
    c->recogniser = std::make_unique<Recogniser>(std::move(*decoder), pause_ms);

    c->res = {};
    c->res.version(11);
    c->res.result(http::status::switching_protocols);
    c->res.set(http::field::upgrade, "websocket");
    c->res.set(http::field::connection, "Upgrade");
    c->res.set(http::field::sec_websocket_accept, accept_key(req[http::field::sec_websocket_key]));
    co_await http::async_write(c->socket, c->res, asio::redirect_error(asio::use_awaitable, c->ec));
    // A failed 101 write ends the stream at once, which also marks its Record as not open.
    if (c->ec) {
      end_stream(c);
      co_return;
    }
    // Registers the stream and starts its writer, then this coroutine becomes the reader until
    // read_frame returns false.
    streams.push_back(c);
    asio::co_spawn(io, writer(c), asio::detached);
    while (co_await read_frame(c)) {
    }
    // The client is gone, or has said its last; the writer still sends what is queued.
    if (c->rec || (!c->close_queued && !c->client_close_seen)) end_stream(c);
  }

  // --- the stream: frames in ---

  asio::awaitable<bool> fill(std::shared_ptr<Conn> c, std::size_t n) {
    // Reads until at least n bytes are buffered, asking for at least 64 KiB at a time so small
    // frames are batched; it returns false with the error in rec, which also happens once
    // end_stream closes the socket.
    while (c->buffer.size() < n) {
      auto space = c->buffer.prepare(std::max<std::size_t>(65536, n - c->buffer.size()));
      const std::size_t got = co_await c->socket.async_read_some(
          space, asio::redirect_error(asio::use_awaitable, c->rec));
      if (c->rec) co_return false;
      c->buffer.commit(got);
    }
    co_return true;
  }

  // Reads and handles one frame; false once nothing more is to be read.
  asio::awaitable<bool> read_frame(std::shared_ptr<Conn> c) {
    // Two bytes give FIN, opcode, mask bit and the 7-bit length; a masked 300-byte frame has
    // length byte 126, so its header is 2 + 2 + 4 = 8 bytes.
    if (!co_await fill(c, 2)) co_return false;
    const auto* p = static_cast<const unsigned char*>(c->buffer.data().data());
    const bool fin = (p[0] & 0x80) != 0;
    const std::uint8_t op = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t length = p[1] & 0x7f;
    std::size_t header = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked ? 4 : 0);
    // A client must mask its frames and use no extension bits.
    if (!masked || (p[0] & 0x70) != 0) co_return protocol_error(c, 1002);
    if (!co_await fill(c, header)) co_return false;
    // The pointer is read again after each fill, because committing more data can move the
    // buffer's storage.
    p = static_cast<const unsigned char*>(c->buffer.data().data());
    if (length == 126) {
      length = static_cast<std::uint64_t>(p[2]) << 8 | p[3];
    } else if (length == 127) {
      length = 0;
      // A 127 length marker is followed by a 64-bit big-endian length.
      for (int i = 0; i < 8; ++i) length = length << 8 | p[2 + i];
    }
    const bool control = (op & 0x8) != 0;
    // Control frames must be unfragmented and carry at most 125 bytes.
    if (control && (!fin || length > 125)) co_return protocol_error(c, 1002);
    if (length > kMaxMessage || c->message.size() + length > kMaxMessage)
      co_return protocol_error(c, 1009);
    if (!co_await fill(c, header + length)) co_return false;
    p = static_cast<const unsigned char*>(c->buffer.data().data());
    std::array<unsigned char, 4> mask{};
    // The masking key is the last four bytes of the header, and payload byte i is XORed with key
    // byte i % 4.
    std::memcpy(mask.data(), p + header - 4, 4);
    std::string payload(reinterpret_cast<const char*>(p + header), length);
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
    // Consumed only after the payload is copied, so the next frame starts at the front of the
    // buffer.
    c->buffer.consume(header + length);

    switch (op) {
      case kClose:
        co_return on_client_close(c, payload);
      case kPing:
        // A ping is answered with a pong carrying the same payload.
        queue(c, {kPong, std::move(payload)});
        co_return true;
      case kPong:
        co_return true;
      case kText:
      case kBinary:
        // A new data frame while a fragmented message is open, or a continuation frame when none
        // is open, breaks the fragmentation rules.
        if (c->message_op) co_return protocol_error(c, 1002);
        c->message_op = op;
        c->message = std::move(payload);
        break;
      case kContinuation:
        if (!c->message_op) co_return protocol_error(c, 1002);
        c->message += payload;
        break;
      default:
        co_return protocol_error(c, 1002);
    }
    // A non-final fragment only adds to the message, and delivery waits for its final frame.
    if (!fin) co_return true;
    const std::uint8_t kind = *c->message_op;
    c->message_op.reset();
    std::string message = std::move(c->message);
    // The moved-from string is cleared so the next message starts out empty.
    c->message.clear();
    if (kind == kBinary) {
      on_audio(c, std::move(message));
    } else {
      on_text(c, message);
    }
    co_return true;
  }

  // Stops audio and queues a Close with the code, without flushing pending speech, and returns
  // false so the reader stops.
  bool protocol_error(const std::shared_ptr<Conn>& c, int code) {
    c->accepting_audio = false;
    queue_close(c, code);
    return false;
  }

  // When the service has already sent its Close, this frame is the reply and the stream ends;
  // otherwise the client's code is echoed after the pending speech is flushed.
  bool on_client_close(const std::shared_ptr<Conn>& c, const std::string& payload) {
    c->client_close_seen = true;
    if (c->close_sent) {
      // The client answered the service's Close: the service ends the connection.
      end_stream(c);
      return false;
    }
    update(c->index, [](Record& r) { r.client_closed = true; });
    std::optional<int> code;
    if (payload.size() >= 2)
      code = static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
    begin_close(c, true, code);
    return false;  // nothing may follow a client's Close
  }

  void on_text(const std::shared_ptr<Conn>& c, const std::string& text) {
    // Parsing without exceptions: text that is not valid JSON yields a discarded value that is not
    // an object, so it is silently ignored.
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
    // Acts like a client Close with code 1000, except that reading goes on, so the client's own
    // Close can still complete the handshake.
    if (message["type"] == "CloseStream") {
      update(c->index, [](Record& r) { r.client_closed = true; });
      begin_close(c, true, 1000);
    }
    // KeepAlive and the rest need no answer.
  }

  // Frames are counted on the io thread and then converted and decoded on the strand, so one
  // stream's audio is handled in arrival order and never concurrently. Samples are little-endian,
  // and an odd trailing byte is carried over; frames of 3 and 1 bytes yield one sample each.
  void on_audio(const std::shared_ptr<Conn>& c, std::string bytes) {
    if (!c->accepting_audio) return;
    update(c->index, [&](Record& r) {
      ++r.binary_frames;
      r.bytes += bytes.size();
    });
    asio::post(c->strand, [this, c, bytes = std::move(bytes)] {
      // Audio that is still queued after end_stream has reset the recogniser is dropped.
      if (!c->recogniser) return;
      std::vector<std::int16_t> samples;
      samples.reserve(bytes.size() / 2 + 1);
      std::size_t i = 0;
      // The carried byte becomes the low half of the sample and this frame's first byte the high
      // half.
      if (c->carry && !bytes.empty()) {
        samples.push_back(static_cast<std::int16_t>(
            *c->carry | static_cast<unsigned>(static_cast<unsigned char>(bytes[0])) << 8));
        c->carry.reset();
        i = 1;
      }
      for (; i + 1 < bytes.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(
            static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) |
            static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8));
      }
      if (i < bytes.size()) c->carry = static_cast<std::uint8_t>(bytes[i]);
      auto events = c->recogniser->feed(samples);
      if (events.empty()) return;
      // Events go back to the io thread, because only that thread touches the outbox and the
      // stream's state.
      asio::post(io, [this, c, events = std::move(events)] {
        for (const auto& e : events) send_event(c, e);
      });
    });
  }

  // --- the stream: messages out ---

  void send_event(const std::shared_ptr<Conn>& c, const Event& e) {
    // Events that arrive after a Close is queued or the stream has ended are dropped, so nothing
    // follows the Close; SpeechStarted carries only the start time, as its timestamp.
    if (c->ended || c->close_queued) return;
    if (e.kind == Event::Kind::SpeechStarted) {
      queue(c, {kText, Json{{"type", "SpeechStarted"},
                            {"channel", Json::array({0})},
                            {"timestamp", finite(e.hypothesis.start)}}
                           .dump()});
      return;
    }
    const bool is_final = e.kind == Event::Kind::Final;
    queue(c, {kText, results_message(e.hypothesis, is_final).dump()});
    update(c->index,
           [&](Record& r) { (is_final ? r.finals : r.interims).push_back(e.hypothesis.text); });
  }

  // The service's side of the closing handshake: with `flush`, the final of the speech still
  // pending goes out first (after every frame already taken has been recognised).
  void begin_close(const std::shared_ptr<Conn>& c, bool flush, std::optional<int> code) {
    // Because the strand runs posted work in order, every audio frame posted before this call is
    // recognised before finish is called.
    c->accepting_audio = false;
    if (!flush) {
      queue_close(c, code);
      return;
    }
    asio::post(c->strand, [this, c, code] {
      std::optional<Hypothesis> last;
      if (c->recogniser) last = c->recogniser->finish();
      // Back on the io thread, the frames go out in a fixed order: the last Final, then Metadata,
      // then Close.
      asio::post(io, [this, c, code, last = std::move(last)] {
        if (last) send_event(c, {Event::Kind::Final, *last});
        if (!c->ended && !c->close_queued)
          queue(c, {kText, Json{{"type", "Metadata"}, {"channels", 1}}.dump()});
        queue_close(c, code);
      });
    });
  }

  // The payload is the code in big-endian order followed by the reason, or nothing when there is
  // no code; 1011 gives the bytes 0x03 0xF3 and then the reason. A Close is queued at most once
  // per connection.
  void queue_close(const std::shared_ptr<Conn>& c, std::optional<int> code,
                   std::string reason = {}) {
    if (c->close_queued || c->ended) return;
    std::string payload;
    if (code) {
      payload.push_back(static_cast<char>(*code >> 8));
      payload.push_back(static_cast<char>(*code & 0xff));
      payload += reason;
    }
    queue(c, {kClose, std::move(payload)});
    c->close_queued = true;
    update(c->index, [&](Record& r) { r.close_code = code; });
  }

  void queue(const std::shared_ptr<Conn>& c, OutFrame frame) {
    if (c->ended || c->close_queued) return;
    c->outbox.push_back(std::move(frame));
    // Cancelling the timer wakes a writer that sleeps on the maximum time point.
    c->wake.cancel();
  }

  // Sends one queued frame at a time and encodes the length in 7, 16 or 64 bits; a 200-byte text
  // frame starts 0x81, 126, 0x00, 0xC8. Once a Close is sent, nothing else goes out.
  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    while (!c->ended) {
      if (c->outbox.empty()) {
        c->wake.expires_at(asio::steady_timer::time_point::max());
        // Cancellation by queue or end_stream sets wec; the error is ignored and the loop checks
        // again for frames or the end of the stream.
        co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, c->wec));
        continue;
      }
      OutFrame frame = std::move(c->outbox.front());
      c->outbox.pop_front();
      c->wire.clear();
      c->wire.push_back(static_cast<char>(0x80 | frame.opcode));
      const std::size_t n = frame.payload.size();
      if (n < 126) {
        c->wire.push_back(static_cast<char>(n));
      } else if (n < 65536) {
        c->wire.push_back(static_cast<char>(126));
        c->wire.push_back(static_cast<char>(n >> 8));
        c->wire.push_back(static_cast<char>(n & 0xff));
      } else {
        c->wire.push_back(static_cast<char>(127));
        for (int i = 7; i >= 0; --i) c->wire.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
      }
      c->wire += frame.payload;
      co_await asio::async_write(c->socket, asio::buffer(c->wire),
                                 asio::redirect_error(asio::use_awaitable, c->wec));
      if (c->wec) {
        end_stream(c);
        co_return;
      }
      if (frame.opcode == kClose) {
        c->close_sent = true;
        if (c->client_close_seen) {
          end_stream(c);  // the closing handshake is complete; the service hangs up first
          co_return;
        }
        // Wait for the client's Close (the reader ends the stream then), but not forever.
        c->linger.expires_after(kCloseLinger);
        // Ends early when end_stream cancels the timer after the reader receives the client's
        // Close, and otherwise after the linger period.
        co_await c->linger.async_wait(asio::redirect_error(asio::use_awaitable, c->wec));
        end_stream(c);
        co_return;
      }
    }
  }

  // Ends the stream only once; closing the socket fails the reader's pending read, and cancelling
  // both timers lets the writer leave its wait and exit.
  void end_stream(const std::shared_ptr<Conn>& c) {
    if (c->ended) return;
    c->ended = true;
    beast::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    c->wake.cancel();
    c->linger.cancel();
    update(c->index, [](Record& r) { r.open = false; });
    std::erase(streams, c);
    // The decoder goes back to the pool once recognition of what is queued has finished.
    asio::post(c->strand, [c] { c->recogniser.reset(); });
  }

  // Works on a copy of the list and skips streams that are already closing; each remaining stream
  // gets a 1011 Close with a reason, with no flush of pending speech, and the count of streams
  // closed is returned.
  std::size_t close_open_streams() {
    std::size_t closed = 0;
    const auto open = streams;
    for (const auto& c : open) {
      if (c->ended || c->close_queued) continue;
      c->accepting_audio = false;
      update(c->index, [](Record& r) { r.closed_by_service = true; });
      queue_close(c, 1011, "speech stand-in: stream closed by the service");
      ++closed;
    }
    return closed;
  }

  // A snapshot taken under the mutex, in which close_code is null when the service sent no coded
  // Close.
  std::string connections_json() const {
    std::lock_guard lock(mutex);
    Json list = Json::array();
    for (const auto& r : records) {
      list.push_back({{"path", r.path},
                      {"query", r.query},
                      {"key_matched", r.key_matched},
                      {"status", r.status},
                      {"binary_frames", r.binary_frames},
                      {"bytes", r.bytes},
                      {"interims", r.interims},
                      {"finals", r.finals},
                      {"client_closed", r.client_closed},
                      {"closed_by_service", r.closed_by_service},
                      {"close_code", r.close_code ? Json(*r.close_code) : Json(nullptr)},
                      {"open", r.open}});
    }
    return list.dump();
  }
};

SpeechStandIn::SpeechStandIn(StandInOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

SpeechStandIn::~SpeechStandIn() { stop(); }

// Does nothing while already running; the model is loaded first, so a bad model fails start before
// any port is bound. Port 0 picks a free port, which is read back.
std::expected<void, std::string> SpeechStandIn::start() {
  if (impl_->running) return {};
  auto model = Model::load(impl_->options.model);
  if (!model) return std::unexpected(model.error());
  impl_->model = std::move(*model);
  try {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    return std::unexpected(
        fmt::format("cannot listen on 127.0.0.1:{}: {}", impl_->options.port, e.code().message()));
  }
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // A single io thread runs every connection's coroutines, and the pool does the recognition.
  impl_->thread = std::thread([this] { impl_->io.run(); });
  impl_->running = true;
  return {};
}

// The closing work is posted first, and a marker posted after it shows when that work has run; the
// wait is capped at 5 seconds before the io context is stopped. Joining the pool waits for any
// recognition still running.
void SpeechStandIn::stop() {
  if (!impl_->running) return;
  impl_->running = false;
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    const auto open = impl_->streams;
    for (const auto& c : open) impl_->end_stream(c);
  });
  // Let the posted work run, then stop whatever waits on.
  std::promise<void> drained;
  asio::post(impl_->io, [&drained] { drained.set_value(); });
  drained.get_future().wait_for(std::chrono::seconds(5));
  impl_->io.stop();
  impl_->thread.join();
  impl_->pool.join();
}

std::uint16_t SpeechStandIn::port() const { return impl_->port; }
std::string SpeechStandIn::url() const { return fmt::format("ws://127.0.0.1:{}", impl_->port); }
std::string SpeechStandIn::http_url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

std::string SpeechStandIn::connections() const { return impl_->connections_json(); }

// Runs close_open_streams on the io thread and blocks until it returns, so it must be called from
// outside that thread.
std::size_t SpeechStandIn::close_streams() {
  std::promise<std::size_t> closed;
  asio::post(impl_->io, [&] { closed.set_value(impl_->close_open_streams()); });
  return closed.get_future().get();
}

}  // namespace tavelo::fakes::speech

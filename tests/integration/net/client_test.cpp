// The HTTP client against the fake service on 127.0.0.1: the bytes that go out, the statuses that
// come back, and the line between "no reply" and "reply unreadable".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/fake_backend.hpp"
#include "json/json.hpp"
#include "net/decode.hpp"
#include "net/http.hpp"
#include "support/run.hpp"

namespace tavelo::net {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBackend;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps the status and the body result apart, so a body read that fails after the status arrived
// can be told from a send failure.
struct Exchange {
  int status = 0;
  std::expected<std::string, HttpError> body;
};

// Sends and reads the whole body; a send failure comes back as the error.
std::expected<Exchange, HttpError> exchange(Request request) {
  // Runs the coroutine on the global executor and returns its result. Only a failure of send()
  // becomes the outer error; a failure while reading the body is kept in Exchange::body.
  return testing::run(
      runtime::global().executor(),
      [request =
           std::move(request)]() mutable -> runtime::Task<std::expected<Exchange, HttpError>> {
        auto response = co_await send(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        Exchange e;
        e.status = response->status();
        e.body = co_await response->bytes();
        co_return e;
      });
}

TEST(HttpClient, SendsExactlyTheRequestItWasGiven) {
  FakeBackend backend;
  backend.on("POST", "/api/sessions", Reply::json(201, R"({"id":"s1"})"));

  // Checks the query string, custom headers around the bearer, an empty header value, a JSON body
  // and a time-out together.
  auto result = exchange(Request::post(backend.url() + "/api/sessions?limit=10&offset=0")
                             .header("X-First", "1")
                             .bearer("tok-abc")
                             .header("X-Last", "")
                             .json(R"({"deviceInfo":"Tavelo Desktop"})")
                             .timeout_after(10s));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 201);
  EXPECT_EQ(result->body.value(), R"({"id":"s1"})");

  auto got = backend.last_request();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "POST");
  EXPECT_EQ(got->target, "/api/sessions?limit=10&offset=0");
  EXPECT_EQ(got->body, R"({"deviceInfo":"Tavelo Desktop"})");
  EXPECT_EQ(got->header("Authorization"), "Bearer tok-abc");
  EXPECT_EQ(got->header("Content-Type"), "application/json");
  EXPECT_EQ(got->header_count("Content-Type"), 1u);
  // The JSON body sent above is 31 bytes, so Content-Length must match that length exactly.
  EXPECT_EQ(got->header("Content-Length"), "31");
  EXPECT_EQ(got->header("X-Last"), "");
  // No Expect header is added, so the body is sent without waiting for a 100 Continue.
  EXPECT_FALSE(got->header("Expect"));
  // The caller's headers keep their order.
  std::vector<std::string> own;
  // Picks only the caller's own headers out of everything sent, so headers the client adds itself
  // do not affect the order check.
  for (const auto& [name, value] : got->headers) {
    if (name == "X-First" || name == "Authorization" || name == "X-Last") own.push_back(name);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"X-First", "Authorization", "X-Last"}));
}

TEST(HttpClient, MethodsWithoutBodySendNoContentType) {
  FakeBackend backend;
  struct Case {
    Request request;
    const char* method;
    std::optional<std::string> length;
  };
  // GET and DELETE send neither Content-Type nor Content-Length. A POST without a body sends
  // Content-Length 0 but still no Content-Type.
  Case cases[] = {
      {Request::get(backend.url() + "/api/health"), "GET", std::nullopt},
      {Request::post(backend.url() + "/api/auth/logout"), "POST", "0"},
      {Request::del(backend.url() + "/api/sessions/a"), "DELETE", std::nullopt},
  };
  for (auto& c : cases) {
    auto result = exchange(std::move(c.request));
    ASSERT_TRUE(result) << result.error().message;
    auto got = backend.last_request();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, c.method);
    EXPECT_FALSE(got->header("Content-Type")) << c.method << ": " << *got->header("Content-Type");
    EXPECT_EQ(got->header("Content-Length"), c.length) << c.method;
    EXPECT_EQ(got->body, "");
  }
}

TEST(HttpClient, PatchCarriesItsBody) {
  FakeBackend backend;
  // The encoded slash stays encoded: the target reaches the server byte for byte.
  backend.on("PATCH", "/api/sessions/s%2F1", Reply::json(200, "{}"));
  auto result =
      exchange(Request::patch(backend.url() + "/api/sessions/s%2F1").json(R"({"end":true})"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  auto got = backend.last_request();
  EXPECT_EQ(got->method, "PATCH");
  EXPECT_EQ(got->target, "/api/sessions/s%2F1");
  EXPECT_EQ(got->body, R"({"end":true})");
  EXPECT_EQ(got->header("Content-Type"), "application/json");
}

TEST(HttpClient, PathIsSentWithoutNormalising) {
  FakeBackend backend;
  // A double slash in the path is not collapsed.
  auto result = exchange(Request::get(backend.url() + "//api/health"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(backend.last_request()->target, "//api/health");
}

TEST(HttpClient, ReportsEveryStatusAndItsBody) {
  FakeBackend backend;
  // Every status, including redirects and server errors, comes back as a status with its body and
  // not as an error. The 301 reply's own body is returned, so redirects are not followed. The 204
  // case uses an empty body.
  for (int status : {200, 204, 299, 300, 301, 404, 500, 502, 599}) {
    std::string body = status == 204 ? "" : "body of " + std::to_string(status);
    backend.on("GET", "/s", Reply::text(status, body));
    auto result = exchange(Request::get(backend.url() + "/s"));
    ASSERT_TRUE(result) << status << ": " << result.error().message;
    EXPECT_EQ(result->status, status);
    EXPECT_EQ(result->body.value(), body) << status;
  }
}

TEST(HttpClient, InterimRepliesAreNotTheStatus) {
  FakeBackend backend;
  Reply reply;
  // Two interim 1xx replies come before the final one; the client skips them and reports 202 with
  // that reply's body.
  reply.raw =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 102 Processing\r\n\r\n"
      "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  backend.on("POST", "/x", reply);
  auto result = exchange(Request::post(backend.url() + "/x").json("{}"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 202);
  EXPECT_EQ(result->body.value(), "ok");
}

TEST(HttpClient, NoReplyBeforeTheTimeOutIsASendFailure) {
  FakeBackend backend;
  // The server accepts the request but never answers. Because no status arrives before the
  // time-out, this is a send failure marked as no_reply, and the message names the URL and the
  // time-out in milliseconds.
  backend.on("GET", "/api/health", Reply::silent());
  auto started = std::chrono::steady_clock::now();
  auto result = exchange(Request::get(backend.url() + "/api/health").timeout_after(300ms));
  auto waited = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Send);
  EXPECT_TRUE(result.error().no_reply());
  EXPECT_EQ(result.error().message, "error sending request for url (" + backend.url() +
                                        "/api/health): operation timed out after 300 ms");
  // The upper bound shows the time-out ended the wait instead of some later socket limit.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s) << "the time-out did not end the request";
}

TEST(HttpClient, HeadersDelayedPastTheTimeOutIsASendFailure) {
  FakeBackend backend;
  Reply late = Reply::json(200, "{}");
  // The headers are held for 2 s against a 200 ms time-out, so nothing arrives in time; this is
  // again a send failure.
  late.delay_before_headers = 2s;
  backend.on("GET", "/late", late);
  auto result = exchange(Request::get(backend.url() + "/late").timeout_after(200ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Send);
}

TEST(HttpClient, TimeOutWhileReadingTheBodyIsAReadFailureAfterTheStatus) {
  FakeBackend backend;
  Reply slow;
  slow.status = 200;
  // The first piece comes at once and the second only after 3 s. With a 400 ms total time-out, the
  // status arrives, and the body read then fails as a Read error that is not no_reply.
  slow.pieces = {{0ms, "data: first\n"}, {3s, "data: never\n"}};
  backend.on("POST", "/api/llm/chat", slow);

  auto result =
      exchange(Request::post(backend.url() + "/api/llm/chat").json("{}").timeout_after(400ms));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  ASSERT_FALSE(result->body);
  EXPECT_EQ(result->body.error().kind, HttpError::Kind::Read);
  EXPECT_FALSE(result->body.error().no_reply());
  EXPECT_EQ(result->body.error().message,
            "error reading response body: operation timed out after 400 ms");
}

// A reader that falls behind holds the download back; the time-out still runs meanwhile.
TEST(HttpClient, TimeOutRunsWhileTheReaderIsBehind) {
  FakeBackend backend;
  // A 4 MiB body (4 << 20 bytes) that the reader leaves unread for 2 s. The 800 ms deadline set at
  // send still expires, so the later read fails instead of returning the bytes.
  backend.on("GET", "/big", Reply::text(200, std::string(4u << 20, 'x')));
  auto outcome = testing::run(runtime::global().executor(), [&]() -> runtime::Task<std::string> {
    auto response = co_await send(Request::get(backend.url() + "/big").timeout_after(800ms));
    if (!response) co_return "no reply: " + response.error().message;
    co_await runtime::sleep(2s);
    auto rest = co_await response->bytes();
    co_return rest ? "read " + std::to_string(rest->size()) + " bytes" : rest.error().message;
  });
  EXPECT_EQ(outcome, "error reading response body: operation timed out after 800 ms");
}

TEST(HttpClient, BodyThatBreaksOffIsAReadFailure) {
  // Both fixed-length and chunked framing are covered. The connection breaks after 4 of the 10
  // body bytes; the 502 status is still reported and the body read fails.
  for (bool chunked : {false, true}) {
    FakeBackend backend;
    Reply broken;
    broken.status = 502;
    broken.body = "0123456789";
    broken.chunked = chunked;
    broken.break_after = 4;
    backend.on("GET", "/b", broken);
    auto result = exchange(Request::get(backend.url() + "/b").timeout_after(5s));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 502);
    ASSERT_FALSE(result->body) << "chunked=" << chunked << " read: " << *result->body;
    EXPECT_EQ(result->body.error().kind, HttpError::Kind::Read);
    EXPECT_THAT(result->body.error().message, StartsWith("error reading response body: "));
  }
}

TEST(HttpClient, StreamedBodyArrivesPieceByPiece) {
  FakeBackend backend;
  Reply stream;
  stream.chunked = true;
  stream.headers = {{"Content-Type", "text/event-stream"}};
  stream.pieces = {{0ms, "data: {\"content\":\"Hel\"}\n"},
                   {150ms, "data: {\"content\":\"lo\"}\n"},
                   {150ms, "data: [DONE]\n"}};
  backend.on("POST", "/api/llm/chat", stream);

  auto chunks =
      testing::run(runtime::global().executor(), [&]() -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> got;
        auto response = co_await send(Request::post(backend.url() + "/api/llm/chat").json("{}"));
        if (!response) {
          ADD_FAILURE() << response.error().message;
          co_return got;
        }
        for (;;) {
          // next_chunk() gives an error on failure, an empty optional at the end of the stream,
          // and otherwise the next piece.
          auto chunk = co_await response->next_chunk();
          if (!chunk) {
            ADD_FAILURE() << chunk.error().message;
            break;
          }
          if (!*chunk) break;
          got.push_back(std::move(**chunk));
        }
        // After the end, the reader keeps answering "ended".
        auto after = co_await response->next_chunk();
        EXPECT_TRUE(after && !*after);
        co_return got;
      });
  // Pieces sent apart in time come to the reader apart, in order.
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: {\"content\":\"Hel\"}\n",
                                              "data: {\"content\":\"lo\"}\n", "data: [DONE]\n"}));
}

TEST(HttpClient, StreamThatBreaksOffGivesItsPiecesThenAReadFailure) {
  FakeBackend backend;
  Reply stream;
  stream.chunked = true;
  stream.pieces = {{0ms, "data: a\n"}, {100ms, "data: b\n"}};
  // Breaking after 8 bytes, the length of the first piece, lets that piece arrive whole. The next
  // read then fails instead of ending normally.
  stream.break_after = 8;
  backend.on("GET", "/s", stream);

  auto outcome = testing::run(runtime::global().executor(),
                              [&]() -> runtime::Task<std::pair<std::string, std::string>> {
                                auto response = co_await send(Request::get(backend.url() + "/s"));
                                if (!response)
                                  co_return std::pair{std::string(), response.error().message};
                                std::string received;
                                for (;;) {
                                  auto chunk = co_await response->next_chunk();
                                  if (!chunk) co_return std::pair{received, chunk.error().message};
                                  if (!*chunk)
                                    co_return std::pair{received, std::string("ended normally")};
                                  received += **chunk;
                                }
                              });
  EXPECT_EQ(outcome.first, "data: a\n");
  EXPECT_THAT(outcome.second, StartsWith("error reading response body: "));
}

TEST(HttpClient, LargeBodyIsReadWholeAndIntact) {
  FakeBackend backend;
  std::string big;
  // About 3 MiB (3 << 20 bytes) of distinct comma-separated numbers, so a lost, repeated or
  // reordered block changes the content and not just the size.
  for (int i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i) + ",";
  backend.on("GET", "/big", Reply::text(200, big));
  auto result = exchange(Request::get(backend.url() + "/big").timeout_after(30s));
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(result->body);
  EXPECT_EQ(result->body->size(), big.size());
  EXPECT_TRUE(*result->body == big);
}

TEST(HttpClient, TextReplacesInvalidUtf8) {
  FakeBackend backend;
  // The valid two-byte sequence passes through unchanged, and the stray byte becomes the
  // three-byte replacement character in text().
  backend.on("GET", "/t", Reply::text(200, "caf\xC3\xA9 \xFF!"));
  auto text = testing::run(runtime::global().executor(), [&]() -> runtime::Task<std::string> {
    auto response = co_await send(Request::get(backend.url() + "/t"));
    if (!response) co_return response.error().message;
    auto body = co_await response->text();
    co_return body.value_or("read failed");
  });
  EXPECT_EQ(text, "caf\xC3\xA9 \xEF\xBF\xBD!");
}

TEST(HttpClient, MultipartFormBytes) {
  FakeBackend backend;
  backend.on("POST", "/api/stt/transcribe", Reply::json(200, R"({"text":"hi"})"));
  // The length argument keeps the embedded zero bytes. The part holds a CRLF, a boundary-like "--"
  // and a byte above 0x7F, so any change to binary content shows up in the comparison.
  const std::string wav("RIFF\0\0\r\n--x\xFF", 12);
  auto result = exchange(Request::post(backend.url() + "/api/stt/transcribe")
                             .bearer("")
                             .multipart({{"audio", wav, "audio.wav", "audio/wav"}}));
  ASSERT_TRUE(result) << result.error().message;

  auto got = backend.last_request();
  ASSERT_TRUE(got);
  // A parser drops the white space at the end of a value; the line as sent keeps it.
  EXPECT_EQ(got->header("Authorization"), "Bearer");
  EXPECT_THAT(got->head, HasSubstr("\r\nAuthorization: Bearer \r\n"));
  auto type = got->header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_THAT(type, StartsWith(prefix));
  // The boundary is chosen by the client, so the test reads it back from the header to rebuild the
  // expected body.
  std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_EQ(got->body, "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"audio\"; "
                           "filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                           wav + "\r\n--" + boundary + "--\r\n");
}

TEST(HttpClient, RequestThatCannotBeBuiltIsNotSent) {
  FakeBackend backend;
  // An invalid content type for a part fails while the request is being built, with the Request
  // kind, and nothing reaches the server.
  auto result = exchange(Request::post(backend.url() + "/api/stt/transcribe")
                             .multipart({{"audio", "x", "audio.wav", "not a type"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Request);
  EXPECT_EQ(result.error().message,
            "error building request for url (" + backend.url() +
                "/api/stt/transcribe): invalid content type \"not a type\"");
  EXPECT_TRUE(backend.requests().empty());
}

TEST(HttpClient, NobodyListeningIsASendFailure) {
  std::string url;
  {
    // The backend is destroyed at the end of this block, so its address no longer accepts
    // connections.
    FakeBackend gone;
    url = gone.url() + "/api/health";
  }
  auto result = exchange(Request::get(url).timeout_after(5s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Send);
  EXPECT_THAT(result.error().message, StartsWith("error sending request for url (" + url + "): "));
}

TEST(HttpClient, ErrorTextsNeverCarryTokensOrQueries) {
  const std::string token = "tok-SECRET-4711";
  FakeBackend backend;
  backend.on("GET", "/silent", Reply::silent());
  Reply broken = Reply::text(200, "0123456789");
  broken.break_after = 3;
  backend.on("GET", "/broken", broken);
  std::string closed_url;
  {
    FakeBackend gone;
    closed_url = gone.url();
  }
  // user:password in the URL and a query are both places a credential can hide.
  auto authority = backend.url().substr(std::string("http://").size());
  // Three ways to fail: no answer, with user info in the URL; a body that breaks off; and a closed
  // port. Each URL also carries a marked query value.
  std::vector<std::string> urls = {
      "http://user:pw-SECRET@" + authority + "/silent?key=q-SECRET",
      backend.url() + "/broken?key=q-SECRET",
      closed_url + "/x?key=q-SECRET",
  };
  for (const auto& url : urls) {
    auto result = exchange(Request::get(url).bearer(token).timeout_after(300ms));
    // Takes the error from whichever layer failed: the send, or the body read after a status.
    std::string message = result ? (result->body ? std::string() : result->body.error().message)
                                 : result.error().message;
    ASSERT_FALSE(message.empty()) << url;
    EXPECT_THAT(message, Not(HasSubstr("SECRET"))) << message;
    EXPECT_THAT(message, Not(HasSubstr("Bearer"))) << message;
  }
}

TEST(HttpClient, DroppingTheResponseEndsTheTransfer) {
  // A reply that would go on for a minute; once the reader drops it, the connection must close
  // rather than run on until the server finishes.
  FakeBackend backend;
  Reply endless;
  endless.chunked = true;
  // 600 pieces 100 ms apart would last a minute. Dropping the response after the first piece must
  // close the connection long before that, as wait_until_idle checks.
  for (int i = 0; i < 600; ++i) endless.pieces.push_back({100ms, "data: tick\n"});
  backend.on("GET", "/endless", endless);

  auto first = testing::run(runtime::global().executor(), [&]() -> runtime::Task<std::string> {
    auto response = co_await send(Request::get(backend.url() + "/endless"));
    if (!response) co_return response.error().message;
    auto chunk = co_await response->next_chunk();
    co_return chunk&&* chunk ? **chunk : std::string("no chunk");
  });
  EXPECT_EQ(first, "data: tick\n");
  EXPECT_TRUE(backend.wait_until_idle(10s)) << "the abandoned transfer kept its connection";
}

// A small record for the decoder tests, with id required and title optional.
struct Session {
  std::string id;
  std::optional<std::string> title;
};

}  // namespace
}  // namespace tavelo::net

// Maps the JSON keys "id" and "title" to the Session members, for decode_json.
template <>
struct tavelo::json::Record<tavelo::net::Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::make_tuple(field("id", &tavelo::net::Session::id),
                                                 field("title", &tavelo::net::Session::title));
};

namespace tavelo::net {
namespace {

TEST(DecodeJson, StrictRecordRulesWithTheClientsErrorText) {
  // The surrounding white space and the unknown key "extra" are accepted, and the missing optional
  // title stays empty.
  auto ok = decode_json<Session>(" {\"id\":\"s1\",\"extra\":1} \n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->id, "s1");
  EXPECT_FALSE(ok->title);

  struct Case {
    const char* body;
    const char* message;
  };
  // A missing required key, a repeated key and a wrong value type each give the Decode kind and an
  // exact message in the client's own wording.
  const Case failures[] = {
      {R"({"title":"t"})", "error decoding response body: missing field `id`"},
      {R"({"id":"a","id":"b"})", "error decoding response body: duplicate field `id`"},
      {R"({"id":5})", "error decoding response body: invalid type: integer `5`, expected a string"},
  };
  for (const auto& f : failures) {
    auto r = decode_json<Session>(f.body);
    ASSERT_FALSE(r) << f.body;
    EXPECT_EQ(r.error().kind, HttpError::Kind::Decode);
    EXPECT_EQ(r.error().message, f.message);
  }
  // Syntax problems carry the reader's own wording; only the prefix is the client's.
  for (const char* body : {"", R"({"id":"a"} trailing)", "{"}) {
    auto r = decode_json<Session>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().message, StartsWith("error decoding response body: ")) << body;
  }
}

}  // namespace
}  // namespace tavelo::net

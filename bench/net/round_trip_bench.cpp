// Round trips of the HTTP client against the fake service on 127.0.0.1: a fresh connection per
// request, as the client always makes, with small and larger reply bodies, and a streamed reply.

#include <benchmark/benchmark.h>

#include <boost/asio/use_future.hpp>
#include <string>

#include "backend/fake_backend.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace {

using tavelo::fakes::FakeBackend;
using tavelo::fakes::Reply;
namespace net = tavelo::net;
namespace runtime = tavelo::runtime;

// Sends one request, reads the body whole, returns its size (0 on failure).
std::size_t round_trip(const std::string& url) {
  auto task = [](std::string u) -> runtime::Task<std::size_t> {
    auto response =
        co_await net::send(net::Request::get(u).timeout_after(std::chrono::seconds(10)));
    if (!response) co_return 0;
    auto body = co_await response->bytes();
    co_return body ? body->size() : 0;
  };
  return boost::asio::co_spawn(runtime::global().executor(), task(url), boost::asio::use_future)
      .get();
}

void BM_RoundTrip(benchmark::State& state) {
  FakeBackend backend;
  std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  backend.on("GET", "/r", Reply::text(200, body));
  const std::string url = backend.url() + "/r";
  for (auto _ : state) {
    std::size_t got = round_trip(url);
    if (got != body.size()) {
      state.SkipWithError("the reply did not arrive whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

void BM_StreamedReply(benchmark::State& state) {
  FakeBackend backend;
  Reply stream;
  stream.chunked = true;
  for (int i = 0; i < state.range(0); ++i)
    stream.pieces.push_back({{}, "data: {\"content\":\"word \"}\n"});
  backend.on("GET", "/s", stream);
  const std::string url = backend.url() + "/s";
  for (auto _ : state) {
    if (round_trip(url) == 0) {
      state.SkipWithError("no streamed reply");
      break;
    }
  }
}
BENCHMARK(BM_StreamedReply)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

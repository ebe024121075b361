// The latency that a streamed answer adds to each piece: from the moment the fake backend starts
// writing a chunk to the moment its "llm-chunk" event reaches the shell. The reply's chunks are
// released one at a time, each only after the previous event arrived, so every sample measures
// one chunk alone. A second benchmark measures the same interval up to the HTTP client handing
// the chunk to its reader, which is the part of the path that is not the answer stream's own.
//
// Each iteration is one chunk; the reported time per iteration is its latency, and the counters
// give the median, the 99th percentile and the worst sample in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "backend/fake_backend.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "diag/console.hpp"
#include "memory_store/memory_store.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace app = tavelo::app;
namespace net = tavelo::net;
namespace runtime = tavelo::runtime;
namespace shell = tavelo::shell;
using tavelo::fakes::FakeBackend;
using tavelo::fakes::Gate;
using tavelo::fakes::Reply;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLine = "data: {\"content\":\"the next few words \"}\n";

// Times of arrival, in order, with a wait for the n-th.
class Arrivals {
 public:
  void add(Clock::time_point t) {
    std::lock_guard lock(mutex_);
    times_.push_back(t);
    changed_.notify_all();
  }
  // The n-th arrival (counting from 1); waits for it.
  Clock::time_point wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return times_.size() >= n; });
    return times_[n - 1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> times_;
};

// A streamed reply of `n` answer lines and "[DONE]", each released by its own gate, with the time
// at which the server began to write each of them.
class GatedReply {
 public:
  explicit GatedReply(std::size_t n) : sent_(n + 1) {
    Reply reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.chunked = true;
    for (std::size_t i = 0; i <= n; ++i) {
      gates_.push_back(std::make_shared<Gate>());
      reply.pieces.push_back(
          {std::chrono::milliseconds(0), i < n ? std::string(kLine) : "data: [DONE]\n", gates_[i]});
    }
    reply.on_sending = [this](std::size_t i) {
      std::lock_guard lock(mutex_);
      sent_[i] = Clock::now();
    };
    backend_.on("POST", "/api/llm/chat", reply);
  }

  std::string url() const { return backend_.url(); }
  void release(std::size_t i) { gates_[i]->open(); }
  Clock::time_point sent(std::size_t i) {
    std::lock_guard lock(mutex_);
    return sent_[i];
  }

 private:
  FakeBackend backend_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::mutex mutex_;
  std::vector<Clock::time_point> sent_;
};

// The shell as far as a streamed answer needs it: events, with the time each chunk event came.
class TimingHost : public shell::Host {
 public:
  void post_to_main(std::function<void()> work) override { work(); }
  shell::Result<void> emit(shell::Event event) override {
    if (event.name() == "llm-chunk") chunks.add(Clock::now());
    return {};
  }
  std::shared_ptr<shell::Window> find_window(std::string_view) override { return nullptr; }

  Arrivals chunks;
};

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
Percentiles to_event, to_client;  // filled by the two benchmarks, printed at the end

void report(benchmark::State& state, std::vector<double> micros, Percentiles& out) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  out = {at(0.50), at(0.99), micros.back()};
  state.counters["p50_us"] = out.p50;
  state.counters["p99_us"] = out.p99;
  state.counters["max_us"] = out.max;
}

// Runs the iterations: release chunk i, wait for its arrival, record the interval.
template <class Arrived>
void measure(benchmark::State& state, GatedReply& reply, Arrived arrived, Percentiles& out) {
  std::vector<double> micros;
  std::size_t i = 0;
  for (auto _ : state) {
    reply.release(i);
    Clock::time_point came = arrived(i + 1);
    double seconds = std::chrono::duration<double>(came - reply.sent(i)).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
    ++i;
  }
  reply.release(i);  // the end marker
  report(state, std::move(micros), out);
}

void BM_ChunkToEvent(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.max_iterations);
  auto store = std::make_shared<tavelo::storage::MemoryStore>();
  tavelo::storage::ScopedStore scoped(store);
  auto quiet = tavelo::diag::set_console_sink([](tavelo::diag::Stream, std::string_view) {});

  GatedReply reply(n);
  auto shared_state = std::make_shared<app::SharedState>();
  {
    auto setup = [](std::shared_ptr<app::SharedState> s, std::string url) -> runtime::Task<void> {
      auto w = co_await s->write();
      w->settings.backend_url = url;
      w->connection_state = app::ConnectionState::OnlineReady;
    };
    boost::asio::co_spawn(runtime::global().executor(), setup(shared_state, reply.url()),
                          boost::asio::use_future)
        .get();
  }
  TimingHost host;
  app::SharedObjects objects;
  objects.manage(shared_state);
  app::Dispatcher dispatcher(host, std::move(objects), app::command_table());

  std::promise<shell::Answer> answer;
  dispatcher.dispatch_command(
      shell::Call{"ask_question_streaming", R"({"query":"bench"})", nullptr,
                  [&](shell::Answer a) { answer.set_value(std::move(a)); }});
  measure(
      state, reply, [&](std::size_t k) { return host.chunks.wait(k); }, to_event);
  auto result = answer.get_future().get();
  if (!result || *result != "null") state.SkipWithError("the streamed answer did not succeed");
  tavelo::diag::set_console_sink(std::move(quiet));
}
BENCHMARK(BM_ChunkToEvent)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ChunkToClient(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.max_iterations);
  GatedReply reply(n);
  Arrivals arrivals;
  auto read = [](std::string url, Arrivals& arrivals) -> runtime::Task<bool> {
    auto request = net::Request::post(url + "/api/llm/chat").json("{}");
    auto response = co_await net::send(std::move(request));
    if (!response) co_return false;
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk) co_return false;
      if (!*chunk) co_return true;
      arrivals.add(Clock::now());
    }
  };
  auto done = boost::asio::co_spawn(runtime::global().executor(), read(reply.url(), arrivals),
                                    boost::asio::use_future);
  measure(
      state, reply, [&](std::size_t k) { return arrivals.wait(k); }, to_client);
  if (!done.get()) state.SkipWithError("the reply did not arrive whole");
}
BENCHMARK(BM_ChunkToClient)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The whole interval, from the server's write to the page event, bounds what the answer path
  // adds; the HTTP client's own share is shown beside it.
  std::printf(
      "streamed chunk to its page event: p99 %.3f ms added, median %.3f ms; "
      "of it the HTTP client's delivery: p99 %.3f ms, median %.3f ms\n",
      to_event.p99 / 1000, to_event.p50 / 1000, to_client.p99 / 1000, to_client.p50 / 1000);
  constexpr double kGoalMs = 2.0;
  double load[1] = {0};
  (void)getloadavg(load, 1);
  const double p99_ms = to_event.p99 / 1000;
  std::printf(
      "figure: streamed chunk to its page event, p99 = %.3f ms (goal < %g ms, ratio %.3f, %s; "
      "load %.2f)\n",
      p99_ms, kGoalMs, p99_ms / kGoalMs, p99_ms < kGoalMs ? "met" : "MISSED", load[0]);
  return 0;
}

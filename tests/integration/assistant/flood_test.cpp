// Replies that never stop, as the page's commands meet them: a streamed answer far faster than
// the page, a line without an end, a whole reply without an end. Each is held to a bound where it
// comes in: the process stays small, the call ends with a sentence, and the page still answers.
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "assistant_fixture.hpp"
#include "net/http.hpp"
#include "support/wait.hpp"

// The sanitizer keeps freed blocks away from reuse for a while (256 MiB by default); here that
// would read as growth, so it keeps little.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=8:thread_local_quarantine_size_kb=256";
}

namespace tavelo::app::assistant_test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kQuestion = R"({"query":"Flood?"})";
constexpr std::string_view kFloodLine = "data: {\"content\":\"x\"}\n";
// What the process may grow by under a flood: the bounds it holds are a few MiB; the rest is room
// for the allocator (the sanitizers' redzones and quarantine among them) and a loaded machine.
constexpr long kGrowthBound = 96L << 20;

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The highest resident size while it lives, read every few milliseconds.
class PeakMemory {
 public:
  PeakMemory() : start_(resident_bytes()), peak_(start_) {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        long now = resident_bytes();
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~PeakMemory() {
    stop_ = true;
    sampler_.join();
  }
  long growth() const { return peak_.load() - start_; }

 private:
  long start_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// A body of `piece` repeated until `stop` is set or `most` bytes went out.
Reply endless(std::string head, std::string piece, std::size_t most,
              std::shared_ptr<std::atomic<bool>> stop = nullptr,
              std::shared_ptr<std::atomic<std::size_t>> sent = nullptr) {
  Reply reply;
  reply.chunked = true;
  std::string block;
  while (block.size() < 16384) block += piece;
  reply.generate = [head = std::move(head), block, most, stop, sent,
                    total = std::size_t{0}]() mutable -> std::optional<std::string> {
    if (!head.empty()) {
      total += head.size();
      return std::exchange(head, std::string());
    }
    if (total >= most || (stop && stop->load())) return std::nullopt;
    total += block.size();
    if (sent) sent->store(total);
    return block;
  };
  return reply;
}

class Floods : public AssistantTest {};

// A backend sends short pieces of an answer without end, far faster than the page takes them.
// The reader waits for the page, and the transfer waits for the reader: the process stays small,
// every piece arrives, fewer events carry them, and a command answers meanwhile.
TEST_F(Floods, AStreamedAnswerCannotOutrunThePage) {
  host.queue_events(1 << 20, 100us);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  // At most some 6 million lines (143 MB); the flood ends once the command has answered.
  backend.on("POST", "/api/llm/chat",
             endless("", std::string(kFloodLine), std::size_t{143} << 20, stop, sent));

  std::optional<shell::Answer> streamed;
  PeakMemory memory;
  std::thread asking([&] { streamed = call("ask_question_streaming", std::string(kQuestion)); });
  // Well into the flood (a million lines on their way) before the command is called.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (sent->load() < 22u << 20 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(sent->load(), 22u << 20) << "the flood did not get going";
  auto settings = call("get_settings", "{}", 30s);
  // The command answered while the flood was still coming.
  const std::size_t sent_by_the_answer = sent->load();
  stop->store(true);
  asking.join();
  const long growth = memory.growth();

  EXPECT_LT(sent_by_the_answer, std::size_t{143} << 20);
  EXPECT_TRUE(settings.has_value()) << settings.error();
  ASSERT_TRUE(streamed && streamed->has_value()) << (streamed ? streamed->error() : "no answer");
  EXPECT_LT(growth, kGrowthBound) << "grew by " << (growth >> 20) << " MiB";
  // Nothing was lost: one "x" for each line sent, in joined pieces.
  EXPECT_TRUE(testing::eventually([&] { return host.delivered("llm-done").events == 1; }));
  const auto chunks = host.delivered("llm-chunk");
  const std::size_t lines = sent->load() / kFloodLine.size();
  const std::size_t letters = chunks.payload_bytes - 2 * chunks.events;  // less the quotes
  EXPECT_EQ(letters, lines);
  EXPECT_LT(chunks.events * 4, lines);
  EXPECT_EQ(host.delivered("llm-done").events, 1u);
}

// A line without an end ends the stream once it is longer than a line may be, as a broken
// stream ends: "llm-error" and the call's failure with the same sentence.
TEST_F(Floods, ALineWithoutAnEndEndsTheStream) {
  host.queue_events(1 << 20, 0us);
  backend.on("POST", "/api/llm/chat", endless("data: {\"content\":\"", "a", 256u << 20));
  PeakMemory memory;
  auto result = call("ask_question_streaming", std::string(kQuestion), 120s);
  const long growth = memory.growth();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "error reading response body: a line of the streamed reply is longer than 1 MiB");
  EXPECT_TRUE(testing::eventually([&] { return host.delivered("llm-error").events == 1; }));
  EXPECT_EQ(host.delivered("llm-error").events, 1u);
  EXPECT_EQ(host.delivered("llm-error").payload_bytes, result.error().size() + 2);
  EXPECT_EQ(host.delivered("llm-chunk").events, 0u);
  EXPECT_EQ(host.delivered("llm-done").events, 0u);
  EXPECT_LT(growth, kGrowthBound) << "grew by " << (growth >> 20) << " MiB";
}

// A whole reply stops being read at its bound, and the command's sentence says why; a reply just
// under it is read.
TEST_F(Floods, AWholeReplyWithoutAnEndFailsAsTooLarge) {
  constexpr std::string_view kArgs = R"({"authToken":"t","transcript":"x"})";
  backend.on("POST", "/api/llm/suggest", endless(R"({"suggestions":[")", "s", 256u << 20));
  PeakMemory memory;
  EXPECT_EQ(answer("get_conversation_suggestions", std::string(kArgs), 120s),
            "!error reading response body: the reply is larger than 16 MiB, the most that is "
            "read");
  EXPECT_LT(memory.growth(), 3 * (16L << 20) + kGrowthBound)
      << "grew by " << (memory.growth() >> 20) << " MiB";

  std::string near(net::kWholeReplyLimit - 64, 's');
  backend.on("POST", "/api/llm/suggest",
             Reply::json(200, R"({"suggestions":["ok",")" + near + R"("]})"));
  auto list = call("get_conversation_suggestions", std::string(kArgs), 120s);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->starts_with(R"(["ok",")")) << list->substr(0, 40);
}

}  // namespace
}  // namespace tavelo::app::assistant_test

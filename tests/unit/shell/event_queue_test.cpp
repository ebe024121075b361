#include "shell/event_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/event.hpp"

namespace tavelo::shell {
namespace {

using ::testing::ElementsAre;

// The main thread held by the test: posted work waits until run() takes it.
struct HeldMain {
  std::vector<std::function<void()>> posted;
  std::vector<std::string> delivered;  // "<name> <payload>"

  EventQueue queue(std::size_t limit) {
    return EventQueue([this](std::function<void()> work) { posted.push_back(std::move(work)); },
                      [this](const Event& event) {
                        delivered.push_back(event.name() + " " + std::string(event.payload()));
                      },
                      limit);
  }
  void run() {
    auto work = std::move(posted);
    posted.clear();
    for (auto& w : work) w();
  }
};

Event piece(std::string_view text) { return *EventWriter::joinable_text("llm-chunk", text); }
Event other(std::string_view name, std::string_view text) {
  return *make_event(name, nlohmann::json(text));
}

TEST(EventQueue, WaitingPiecesOfOneTextAreJoinedInOrder) {
  HeldMain main;
  auto queue = main.queue(1 << 20);
  queue.push(piece("They "));
  queue.push(piece("chose \"Q3\""));
  queue.push(other("llm-done", "x"));
  queue.push(piece("a"));
  queue.push(other("llm-chunk", "b"));  // the same name, not a joinable piece
  queue.push(piece("c"));
  queue.push(piece("\n\u00e9"));
  EXPECT_EQ(main.posted.size(), 1u);  // one drain for all that waits
  main.run();
  EXPECT_THAT(main.delivered,
              ElementsAre(R"(llm-chunk "They chose \"Q3\"")", R"(llm-done "x")", R"(llm-chunk "a")",
                          R"(llm-chunk "b")", "llm-chunk \"c\\n\u00e9\""));
  EXPECT_EQ(queue.waiting_bytes(), 0u);
  // What the main thread has taken is not joined to any more.
  queue.push(piece("d"));
  main.run();
  queue.push(piece("e"));
  main.run();
  EXPECT_THAT(std::vector(main.delivered.end() - 2, main.delivered.end()),
              ElementsAre(R"(llm-chunk "d")", R"(llm-chunk "e")"));
}

TEST(EventQueue, ReadersWaitWhileTheTextWaitingReachesTheBound) {
  HeldMain main;
  const std::string text(40, 'x');
  const std::size_t size = other("t", text).message().size();
  auto queue = main.queue(2 * size + 1);
  int woken = 0;
  queue.push(other("t", text));
  queue.push(other("t", text));
  EXPECT_TRUE(queue.has_room());
  queue.when_room([&] { ++woken; });  // room now: at once
  EXPECT_EQ(woken, 1);
  queue.push(other("t", text));
  EXPECT_FALSE(queue.has_room());
  EXPECT_EQ(queue.waiting_bytes(), 3 * size);
  queue.when_room([&] { ++woken; });
  queue.when_room([&] { woken += 10; });
  EXPECT_EQ(woken, 1);
  main.run();  // the page takes all three
  EXPECT_EQ(woken, 12);
  EXPECT_EQ(main.delivered.size(), 3u);
  EXPECT_TRUE(queue.has_room());
}

TEST(EventQueue, JoinedPiecesCountTheirTextOnce) {
  HeldMain main;
  auto queue = main.queue(1 << 20);
  queue.push(piece("ab"));
  const std::size_t one = queue.waiting_bytes();
  queue.push(piece("cd"));
  EXPECT_EQ(queue.waiting_bytes(), one + 2);
  main.run();
  EXPECT_THAT(main.delivered, ElementsAre(R"(llm-chunk "abcd")"));
}

}  // namespace
}  // namespace tavelo::shell

#include "shell/event_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "shell/event.hpp"

namespace tavelo::shell {
namespace {

using ::testing::ElementsAre;

// The main thread held by the test: posted work waits until run() takes it. The page finishes
// the events it was handed when finish() says so, or at once when `page_holds` is false.
struct HeldMain {
  std::vector<std::function<void()>> posted;
  std::vector<std::string> delivered;  // "<name> <payload>"
  bool page_holds = false;
  std::deque<EventQueue::Done> unfinished;  // of the events the page holds, oldest first

  EventQueue queue(std::size_t limit, std::size_t in_flight_limit = kEventsInFlightLimit) {
    return EventQueue([this](std::function<void()> work) { posted.push_back(std::move(work)); },
                      [this](const Event& event, EventQueue::Done done) {
                        delivered.push_back(event.name() + " " + std::string(event.payload()));
                        if (page_holds) {
                          unfinished.push_back(std::move(done));
                        } else {
                          done();
                        }
                      },
                      limit, in_flight_limit);
  }
  void run() {
    auto work = std::move(posted);
    posted.clear();
    for (auto& w : work) w();
  }
  // The page finishes its oldest event.
  void finish() {
    auto done = std::move(unfinished.front());
    unfinished.pop_front();
    done();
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

TEST(EventQueue, ThePageIsHandedOnlyTheBoundOfEventsItHasNotFinished) {
  HeldMain main;
  main.page_holds = true;
  auto queue = main.queue(1 << 20, 2);
  queue.push(other("t", "a"));
  queue.push(other("t", "b"));
  queue.push(piece("c"));
  queue.push(other("t", "d"));
  main.run();
  EXPECT_THAT(main.delivered, ElementsAre(R"(t "a")", R"(t "b")"));
  EXPECT_EQ(queue.in_flight(), 2u);
  // While the page holds the bound, what comes waits, and pieces of one text join.
  queue.push(piece("e"));
  main.run();
  EXPECT_EQ(main.delivered.size(), 2u);
  main.finish();
  EXPECT_THAT(main.delivered, ElementsAre(R"(t "a")", R"(t "b")", R"(llm-chunk "c")"));
  queue.push(piece("f"));
  queue.push(piece("g"));
  main.finish();
  main.finish();
  main.run();
  // Nothing lost or reordered; the piece already handed over is not joined to.
  EXPECT_THAT(main.delivered, ElementsAre(R"(t "a")", R"(t "b")", R"(llm-chunk "c")", R"(t "d")",
                                          R"(llm-chunk "efg")"));
  EXPECT_EQ(queue.in_flight(), 2u);
  main.finish();
  main.finish();
  EXPECT_EQ(queue.in_flight(), 0u);
  EXPECT_EQ(queue.waiting_bytes(), 0u);
  // With nothing in flight a new event is drained as before.
  queue.push(other("t", "h"));
  EXPECT_EQ(main.posted.size(), 1u);
  main.run();
  EXPECT_EQ(main.delivered.back(), R"(t "h")");
}

TEST(EventQueue, ReadersWaitUntilThePageFinishesWhatItHolds) {
  HeldMain main;
  main.page_holds = true;
  const std::string text(40, 'x');
  const std::size_t size = other("t", text).message().size();
  auto queue = main.queue(2 * size + 1, 1);
  int woken = 0;
  for (int i = 0; i < 3; ++i) queue.push(other("t", text));
  queue.when_room([&] { ++woken; });
  main.run();
  // Taken from the queue but not finished by the page: still counted.
  EXPECT_EQ(main.delivered.size(), 1u);
  EXPECT_EQ(queue.waiting_bytes(), 3 * size);
  EXPECT_FALSE(queue.has_room());
  EXPECT_EQ(woken, 0);
  main.finish();
  EXPECT_EQ(main.delivered.size(), 2u);
  EXPECT_EQ(queue.waiting_bytes(), 2 * size);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(queue.has_room());
}

TEST(EventQueue, AnEventIsFinishedOnceHoweverItsPageEnds) {
  // A window that closes or a page that is replaced ends its calls before WebKit does; the call's
  // own end comes later, and must not free a second place.
  HeldMain main;
  main.page_holds = true;
  auto queue = main.queue(1 << 20, 1);
  queue.push(other("t", "a"));
  queue.push(other("t", "b"));
  queue.push(other("t", "c"));
  main.run();
  auto first = main.unfinished.front();
  main.finish();  // the page went
  first();        // and the call's own end came afterwards
  EXPECT_THAT(main.delivered, ElementsAre(R"(t "a")", R"(t "b")"));
  EXPECT_EQ(queue.in_flight(), 1u);
  main.finish();
  EXPECT_EQ(main.delivered.size(), 3u);
}

TEST(EventQueue, APageThatFinishesAtOnceGetsEverythingInOrder) {
  // No page to hand the events to: each is finished inside the delivery, which hands the next.
  HeldMain main;
  auto queue = main.queue(1 << 20, 1);
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    queue.push(other("t", std::to_string(i)));
    expected.push_back("t \"" + std::to_string(i) + "\"");
  }
  main.run();
  EXPECT_EQ(main.delivered, expected);
  EXPECT_EQ(queue.in_flight(), 0u);
  EXPECT_EQ(queue.waiting_bytes(), 0u);
}

}  // namespace
}  // namespace tavelo::shell

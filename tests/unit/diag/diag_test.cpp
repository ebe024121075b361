// Console lines and log events: what a sink sees, that lines from many threads stay whole, and
// that removing a sink restores the previous one.
#include "diag/console.hpp"
#include "diag/log.hpp"
#include "support/capture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tavelo::diag {
namespace {

TEST(Console, LinesGoToTheirStreamWhole) {
  testing::ConsoleCapture console;
  out("[tavelo] one");
  errf("[tavelo] ERROR: {} {}", "two", 2);
  EXPECT_EQ(console.out(), std::vector<std::string>{"[tavelo] one"});
  EXPECT_EQ(console.err(), std::vector<std::string>{"[tavelo] ERROR: two 2"});
}

TEST(Console, LinesFromManyThreadsNeverInterleave) {
  testing::ConsoleCapture console;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) outf("[tavelo] thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = console.out();
  ASSERT_EQ(lines.size(), 1600u);
  std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), 1600u);
  EXPECT_TRUE(distinct.contains("[tavelo] thread 7 line 199"));
}

TEST(Console, NestedCapturesRestoreTheOuterOne) {
  testing::ConsoleCapture outer;
  {
    testing::ConsoleCapture inner;
    out("inner");
    EXPECT_EQ(inner.out(), std::vector<std::string>{"inner"});
  }
  out("outer");
  EXPECT_EQ(outer.out(), std::vector<std::string>{"outer"});
}

TEST(Log, EventsReachOnlyAnInstalledSink) {
  log_info("storage", "dropped: no sink");
  testing::LogCapture events;
  log_info("storage", "Auth token stored in keychain");
  log_error("audio", "Audio stream error: x");
  auto seen = events.events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, Level::Info);
  EXPECT_EQ(seen[0].target, "storage");
  EXPECT_EQ(seen[0].message, "Auth token stored in keychain");
  EXPECT_EQ(seen[1].level, Level::Error);
}

TEST(Log, EventsAreNeverPrinted) {
  testing::ConsoleCapture console;
  log_info("storage", "Auth token stored in keychain");
  EXPECT_EQ(console.all_text(), "");
}

}  // namespace
}  // namespace tavelo::diag

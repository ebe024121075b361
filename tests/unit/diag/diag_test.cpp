// Console lines and log events: what a sink sees, that lines from many threads stay whole, and
// that removing a sink restores the previous one.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "diag/console.hpp"
#include "diag/log.hpp"
#include "diag/printable.hpp"
#include "support/capture.hpp"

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

// Texts from outside: what each control character becomes, and what stays as it is.
TEST(Printable, ControlCharactersAreWrittenAsEscapes) {
  struct Case {
    std::string text;
    std::string printable;
  };
  const Case cases[] = {
      {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay"},
      {"a\nb\r\tc", R"(a\nb\r\tc)"},
      {std::string("nul\0byte", 8), R"(nul\0byte)"},
      {"bell\x07 esc\x1b[2J del\x7f", R"(bell\u{7} esc\u{1b}[2J del\u{7f})"},
      // U+0085 (next line) and U+009B (the 8-bit CSI) are control characters; U+00E9, U+20AC
      // and U+1F600 are not.
      {"c1\xc2\x85 \xc2\x9b \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "c1\\u{85} \\u{9b} \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Bytes that are not UTF-8: a lone CSI byte, a cut sequence, an overlong form, a surrogate.
      {"\x9b"
       "31m \xe2\x82 \xc0\xaf \xed\xa0\x80",
       R"(\x{9b}31m \x{e2}\x{82} \x{c0}\x{af} \x{ed}\x{a0}\x{80})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.printable) << c.text;
    EXPECT_EQ(needs_escaping(c.text), c.printable != c.text) << c.text;
  }
  EXPECT_EQ(quoted("say \"hi\"\n C:\\"), R"("say \"hi\"\n C:\\")");
}

TEST(Console, AnOutsideTextCannotStartALineOrReachTheTerminal) {
  testing::ConsoleCapture console;
  const std::string reply = "oops\n[tavelo] Backend session created: forged\x1b]0;title\x07\r";
  outf("[tavelo] Create session failed: 500 Internal Server Error - {}", reply);
  errf("[deepgram] WebSocket error: {}", "a\x1b[2Jb");
  EXPECT_EQ(console.out(),
            std::vector<std::string>{
                R"([tavelo] Create session failed: 500 Internal Server Error - oops\n[tavelo] )"
                R"(Backend session created: forged\u{1b}]0;title\u{7}\r)"});
  EXPECT_EQ(console.err(), std::vector<std::string>{R"([deepgram] WebSocket error: a\u{1b}[2Jb)"});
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

// The fixed texts and small rules of the answer assistant: the direct mode's system prompt, the
// summary request's body, the form of a language-model key, and when a screenshot is fresh.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "assistant/commands.hpp"

namespace tavelo::app::assistant {
namespace {

const std::string kOpening =
    "You are a helpful meeting assistant. You help users understand and engage with their "
    "meetings in real-time.\n\nYour responses should be:\n- Concise and actionable\n- Based on "
    "the meeting context provided\n- Formatted in markdown when appropriate\n\n";
const std::string kSummaryHeading = "## Meeting Summary So Far\n";
const std::string kTranscriptHeading = "## Recent Transcript (last 60-120 seconds)\n";
const std::string kClosing =
    "Please answer the user's question based on the meeting context above. If no context is "
    "provided, answer the question generally but mention you don't have meeting context.";

// Measured on the prompts the system builds, apart from the literals above: the opening is 242
// characters, the summary heading 26, the transcript heading 43, each section's end 2, the closing
// 170.
TEST(SystemPrompt, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(system_prompt(std::nullopt, std::nullopt).size(), 242u + 170u);
  EXPECT_EQ(system_prompt(std::string(), std::nullopt).size(), 242u + 26u + 2u + 170u);
  EXPECT_EQ(system_prompt(std::nullopt, std::string()).size(), 242u + 43u + 2u + 170u);
}

TEST(SystemPrompt, EachCombinationOfSummaryAndTranscript) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O summary;
    O transcript;
    std::string prompt;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, kOpening + kClosing},
      {"summary only", "We agreed on Q3.", std::nullopt,
       kOpening + kSummaryHeading + "We agreed on Q3.\n\n" + kClosing},
      {"transcript only", std::nullopt, "them: ship it\nyou: ok",
       kOpening + kTranscriptHeading + "them: ship it\nyou: ok\n\n" + kClosing},
      {"both, summary first", "S", "T",
       kOpening + kSummaryHeading + "S\n\n" + kTranscriptHeading + "T\n\n" + kClosing},
      {"empty texts count as present", "", "",
       kOpening + kSummaryHeading + "\n\n" + kTranscriptHeading + "\n\n" + kClosing},
  };
  for (const auto& c : cases) EXPECT_EQ(system_prompt(c.summary, c.transcript), c.prompt) << c.name;
}

TEST(SummaryBody, KeysSortedAndTranscriptOnlyEscaped) {
  EXPECT_EQ(
      summary_body("you: \"hi\"\nthem: caf\xC3\xA9"),
      R"({"max_tokens":500,"messages":[{"content":"You are a meeting summarizer. Create a concise )"
      R"(summary (2-4 sentences) of the key points discussed. Focus on decisions made, action )"
      R"(items, and important topics. Do not include filler words or minor details.",)"
      R"("role":"system"},{"content":"Summarize this meeting transcript:\n\nyou: \"hi\"\nthem: )"
      "caf\xC3\xA9"
      R"(","role":"user"}],"model":"gpt-4o-mini","temperature":0.3})");
}

TEST(KeyForm, PrefixAndLength) {
  struct Case {
    std::string key;
    bool well_formed;
  };
  const Case cases[] = {
      {"sk-", true},      {"sk-proj-abc123", true}, {"sk", false},     {"", false},
      {" sk-abc", false}, {"SK-abc", false},        {"sk_abc", false}, {"ssk-abc", false},
      {"sk-abc ", true},  // no trimming: only the front is looked at
  };
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_key(c.key, "sk-"), c.well_formed) << c.key;
  // The prefix is whatever the setting holds.
  EXPECT_TRUE(is_well_formed_key("ab-1", "ab-"));
  EXPECT_FALSE(is_well_formed_key("sk-1", "ab-"));
}

TEST(Freshness, YoungerThanFiveWholeSeconds) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_fresh(now, now));
  EXPECT_TRUE(is_fresh(now - 3900ms, now));
  EXPECT_TRUE(is_fresh(now - 4999ms, now));
  EXPECT_FALSE(is_fresh(now - 5000ms, now));
  EXPECT_FALSE(is_fresh(now - 60s, now));
}

}  // namespace
}  // namespace tavelo::app::assistant

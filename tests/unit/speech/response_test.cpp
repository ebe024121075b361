// The speech service's messages read by the strict record rules, the events they yield, the
// stream's address and its audio frames.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "speech/deepgram.hpp"

namespace tavelo::audio {
namespace {

// One message from the service and the event it should give; the name also becomes the test's
// name.
struct Case {
  std::string name;
  std::string json;
  std::optional<TranscriptEvent> event;  // none: ignored
};

class ResponseTest : public ::testing::TestWithParam<Case> {};

// A message that fails to decode and one that decodes but yields no event both end as nullopt
// here, so the table cannot tell them apart; the error texts are checked separately below.
std::optional<TranscriptEvent> event_of(const std::string& text) {
  auto response = decode_response(text);
  if (!response) return std::nullopt;
  return transcript_event(*response);
}

// Each message passes both steps: decode_response applies the strict record rules and
// transcript_event takes the event from the first alternative only.
TEST_P(ResponseTest, YieldsItsEventOrNothing) {
  EXPECT_EQ(event_of(GetParam().json), GetParam().event);
}

// An event lists transcript, words, confidence and finality: a missing or null is_final is
// interim, null words mean none, unknown keys are ignored and a transcript of spaces is kept.
// Nothing comes from another type, a missing or wrongly typed field, a missing or empty
// alternatives list, an empty first transcript even when a later one has text, a word without its
// end, a key given twice, or text that is not a JSON object. Case names must stay unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Messages, ResponseTest,
    ::testing::Values(
        Case{
            "Final",
            R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"hi","confidence":0.5}]}})",
            TranscriptEvent{"hi", {}, 0.5f, true}},
        Case{
            "NoFinalIsInterim",
            R"({"type":"Results","channel":{"alternatives":[{"transcript":"hi","confidence":1}]}})",
            TranscriptEvent{"hi", {}, 1.0f, false}},
        Case{
            "NullFinalIsInterim",
            R"({"type":"Results","is_final":null,"channel":{"alternatives":[{"transcript":"hi","confidence":1}]}})",
            TranscriptEvent{"hi", {}, 1.0f, false}},
        Case{
            "WordsCopiedInOrder",
            R"({"type":"Results","channel":{"alternatives":[{"transcript":"a b","confidence":1,"words":[{"word":"a","start":0,"end":0.5,"confidence":0.25},{"word":"b","start":0.5,"end":1,"confidence":0.75}]}]}})",
            TranscriptEvent{"a b", {{"a", 0, 0.5f, 0.25f}, {"b", 0.5f, 1, 0.75f}}, 1.0f, false}},
        Case{
            "NullWordsAreNone",
            R"({"type":"Results","channel":{"alternatives":[{"transcript":"a","confidence":1,"words":null}]}})",
            TranscriptEvent{"a", {}, 1.0f, false}},
        Case{
            "UnknownKeysIgnored",
            R"({"type":"Results","x":[1,2],"channel":{"index":[0,1],"alternatives":[{"transcript":"a","confidence":1,"extra":{}}]}})",
            TranscriptEvent{"a", {}, 1.0f, false}},
        Case{"SpacesAreText",
             R"({"type":"Results","channel":{"alternatives":[{"transcript":" ","confidence":1}]}})",
             TranscriptEvent{" ", {}, 1.0f, false}},
        Case{
            "OtherType",
            R"({"type":"UtteranceEnd","channel":{"alternatives":[{"transcript":"a","confidence":1}]}})",
            std::nullopt},
        Case{"NoType", R"({"channel":{"alternatives":[{"transcript":"a","confidence":1}]}})",
             std::nullopt},
        Case{"TypeNotString",
             R"({"type":1,"channel":{"alternatives":[{"transcript":"a","confidence":1}]}})",
             std::nullopt},
        Case{"NoChannel", R"({"type":"Results"})", std::nullopt},
        Case{"NullChannel", R"({"type":"Results","channel":null})", std::nullopt},
        Case{"NoAlternatives", R"({"type":"Results","channel":{}})", std::nullopt},
        Case{"EmptyAlternatives", R"({"type":"Results","channel":{"alternatives":[]}})",
             std::nullopt},
        Case{
            "FirstTranscriptEmpty",
            R"({"type":"Results","channel":{"alternatives":[{"transcript":"","confidence":1},{"transcript":"b","confidence":1}]}})",
            std::nullopt},
        Case{"NoConfidence",
             R"({"type":"Results","channel":{"alternatives":[{"transcript":"a"}]}})", std::nullopt},
        Case{
            "ConfidenceNotNumber",
            R"({"type":"Results","channel":{"alternatives":[{"transcript":"a","confidence":"1"}]}})",
            std::nullopt},
        Case{
            "WordWithoutEnd",
            R"({"type":"Results","channel":{"alternatives":[{"transcript":"a","confidence":1,"words":[{"word":"a","start":0,"confidence":1}]}]}})",
            std::nullopt},
        Case{
            "KeyTwice",
            R"({"type":"Results","is_final":true,"is_final":false,"channel":{"alternatives":[{"transcript":"a","confidence":1}]}})",
            std::nullopt},
        Case{
            "FinalNotBoolean",
            R"({"type":"Results","is_final":1,"channel":{"alternatives":[{"transcript":"a","confidence":1}]}})",
            std::nullopt},
        Case{"NotJson", "Results!", std::nullopt}, Case{"NotAnObject", "[]", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A key given twice is an error rather than one value winning, and the error text names the field
// in backticks for both a duplicate and a missing field.
TEST(DecodeResponse, NamesWhatIsWrong) {
  auto twice = decode_response(R"({"type":"Results","type":"Results"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().find("duplicate field `type`"), std::string::npos) << twice.error();
  auto missing = decode_response(R"({"channel":null})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `type`"), std::string::npos) << missing.error();
}

// deepgram_url drops a trailing slash from the endpoint before adding the path, so both a bare
// host and one ending in "/" give a single slash before v1.
TEST(DeepgramUrl, AddsThePathAndTheExactQueryToTheEndpoint) {
  const std::string query =
      "/v1/listen?encoding=linear16&sample_rate=16000&channels=1&model=nova-2&punctuate=true&"
      "interim_results=true&endpointing=200&smart_format=true&vad_events=true";
  EXPECT_EQ(deepgram_url("wss://speech.example"), "wss://speech.example" + query);
  EXPECT_EQ(deepgram_url("ws://127.0.0.1:9001/"), "ws://127.0.0.1:9001" + query);
}

// Each sample becomes two bytes in two's complement, low byte first: -2 gives FE FF and 256 gives
// 00 01, so five samples make ten bytes and no samples make an empty frame.
TEST(AudioFrame, IsTwoBytesPerSampleLowByteFirst) {
  EXPECT_EQ(audio_frame({}), "");
  EXPECT_EQ(audio_frame({-2, 256, 32767, -32768, 0}),
            std::string("\xFE\xFF\x00\x01\xFF\x7F\x00\x80\x00\x00", 10));
}

}  // namespace
}  // namespace tavelo::audio

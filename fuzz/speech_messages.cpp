// The speech service's text frames through the streaming client's decoder and the rule that
// turns a result into a transcript event.
//
// Input: one text frame.
//
// Properties:
//  - a frame that decodes, written and read again, decodes to the same message;
//  - an event comes exactly from a "Results" message whose channel's first alternative has a
//    non-empty transcript, and carries that alternative as an independent reader of the same
//    frame (nlohmann's) sees it: its transcript, confidence, words and the message's is_final;
//  - a frame that does not decode yields no event and a reader's sentence or a parse message.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json/json.hpp"
#include "speech/deepgram.hpp"

namespace {

using namespace tavelo;

// A JSON number as the decoder stores it (a 32-bit float).
float as_f32(const nlohmann::json& number) { return static_cast<float>(number.get<double>()); }

bool same_float(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tavelo::fuzz::text_of(data, size);
  auto decoded = audio::decode_response(text);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().empty());
    return 0;
  }

  const std::string written = json::dump(json::to_json(*decoded));
  auto again = audio::decode_response(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(json::to_json(*again) == json::to_json(*decoded), written);
  FUZZ_CHECK(audio::transcript_event(*again) == audio::transcript_event(*decoded), written);

  // The decoder refuses repeated declared keys, so where it accepts the frame nlohmann's reading
  // of the declared keys is the same one.
  nlohmann::json frame;
  try {
    frame = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(false, e.what());
  }
  FUZZ_CHECK(frame.is_object());
  const auto event = audio::transcript_event(*decoded);
  const nlohmann::json* first = nullptr;
  if (frame["type"] == "Results" && frame.contains("channel") && frame["channel"].is_object()) {
    const auto& alternatives = frame["channel"]["alternatives"];
    if (!alternatives.empty() && !alternatives[0]["transcript"].get<std::string>().empty()) {
      first = &alternatives[0];
    }
  }
  FUZZ_CHECK(event.has_value() == (first != nullptr), text);
  if (!event) return 0;

  FUZZ_CHECK(event->text == (*first)["transcript"].get<std::string>());
  FUZZ_CHECK(same_float(event->confidence, as_f32((*first)["confidence"])));
  FUZZ_CHECK(event->is_final == (frame.contains("is_final") && frame["is_final"] == true));
  const bool has_words = first->contains("words") && (*first)["words"].is_array();
  const std::size_t word_count = has_words ? (*first)["words"].size() : 0;
  FUZZ_CHECK(event->words.size() == word_count);
  for (std::size_t i = 0; i < word_count; ++i) {
    const auto& w = (*first)["words"][i];
    FUZZ_CHECK(event->words[i].word == w["word"].get<std::string>());
    FUZZ_CHECK(same_float(event->words[i].start, as_f32(w["start"])));
    FUZZ_CHECK(same_float(event->words[i].end, as_f32(w["end"])));
    FUZZ_CHECK(same_float(event->words[i].confidence, as_f32(w["confidence"])));
  }
  return 0;
}

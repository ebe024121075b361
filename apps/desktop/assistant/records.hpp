#pragma once
// The records of the answer assistant: the conversation turns that the page passes on, the
// request bodies of the chat path (one form per command that posts to it) and of the
// language-model service, and the results that the page reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tavelo::app {

// One earlier turn of the conversation, built by the page and passed on unchanged.
struct HistoryMessage {
  std::string role;
  std::string content;
  bool has_screenshot = false;

  bool operator==(const HistoryMessage&) const = default;
};

// The body of a streamed answer's request to the chat path.
namespace streaming {
struct ChatRequest {
  std::string user_query;
  std::optional<std::string> summary_so_far;
  std::optional<std::string> recent_transcript;
  std::optional<std::vector<HistoryMessage>> conversation_history;
};
}  // namespace streaming

// The body of screen assist's request to the chat path.
namespace screen_assist {
struct ChatRequest {
  std::string user_query;
  std::vector<std::string> screen_images;
  std::optional<std::vector<HistoryMessage>> conversation_history;
};
}  // namespace screen_assist

// The body of a whole answer's request to the chat path.
namespace whole {
struct ChatRequest {
  std::string user_query;
  std::optional<std::string> summary_so_far;
  std::optional<std::string> recent_transcript;
};
}  // namespace whole

struct OpenAIMessage {
  std::string role;
  std::string content;
};

struct OpenAIRequest {
  std::string model;
  std::vector<OpenAIMessage> messages;
  bool stream = false;
  std::uint32_t max_tokens = 0;
};

struct AnswerResponse {
  std::string answer;
};

struct SummaryResponse {
  std::string summary;
};

}  // namespace tavelo::app

namespace tavelo::json {

// HistoryMessage is read from an object (`hasScreenshot` may be absent) or from an array of two
// or three elements [role, content, hasScreenshot], and always written as an object with all
// three keys.
template <>
struct Codec<app::HistoryMessage> {
  static Result<app::HistoryMessage> decode(const Value& v);
  static nlohmann::ordered_json encode(const app::HistoryMessage& message);
};

template <>
struct Record<app::streaming::ChatRequest> {
  static constexpr std::string_view name = "ChatRequest";
  static constexpr auto fields = std::make_tuple(
      field("userQuery", &app::streaming::ChatRequest::user_query),
      field("summarySoFar", &app::streaming::ChatRequest::summary_so_far),
      field("recentTranscript", &app::streaming::ChatRequest::recent_transcript),
      field("conversationHistory", &app::streaming::ChatRequest::conversation_history));
};

template <>
struct Record<app::screen_assist::ChatRequest> {
  static constexpr std::string_view name = "ChatRequest";
  static constexpr auto fields = std::make_tuple(
      field("userQuery", &app::screen_assist::ChatRequest::user_query),
      field("screenImages", &app::screen_assist::ChatRequest::screen_images),
      field("conversationHistory", &app::screen_assist::ChatRequest::conversation_history));
};

template <>
struct Record<app::whole::ChatRequest> {
  static constexpr std::string_view name = "ChatRequest";
  static constexpr auto fields =
      std::make_tuple(field("userQuery", &app::whole::ChatRequest::user_query),
                      field("summarySoFar", &app::whole::ChatRequest::summary_so_far),
                      field("recentTranscript", &app::whole::ChatRequest::recent_transcript));
};

template <>
struct Record<app::OpenAIMessage> {
  static constexpr std::string_view name = "OpenAIMessage";
  static constexpr auto fields = std::make_tuple(field("role", &app::OpenAIMessage::role),
                                                 field("content", &app::OpenAIMessage::content));
};

template <>
struct Record<app::OpenAIRequest> {
  static constexpr std::string_view name = "OpenAIRequest";
  static constexpr auto fields = std::make_tuple(
      field("model", &app::OpenAIRequest::model), field("messages", &app::OpenAIRequest::messages),
      field("stream", &app::OpenAIRequest::stream),
      field("max_tokens", &app::OpenAIRequest::max_tokens));
};

template <>
struct Record<app::AnswerResponse> {
  static constexpr std::string_view name = "AnswerResponse";
  static constexpr auto fields = std::make_tuple(field("answer", &app::AnswerResponse::answer));
};

template <>
struct Record<app::SummaryResponse> {
  static constexpr std::string_view name = "SummaryResponse";
  static constexpr auto fields = std::make_tuple(field("summary", &app::SummaryResponse::summary));
};

}  // namespace tavelo::json

/*
 * A single handler serves both routes. It checks the override first, then the bearer key, then the
 * method, and answers with the model list, a series of stream chunks, or one completion object
 * built from the scripted pieces. All scripted state sits under one mutex, so tests can change it
 * while requests are being answered.
 */
#include "llm_service/fake_llm_service.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tavelo::fakes {
namespace {

constexpr std::string_view kModels =
    R"({"object":"list","data":[{"id":"gpt-4o-mini","object":"model","owned_by":"system"}]})";

Reply refusal() {
  return Reply::json(401,
                     R"({"error":{"message":"Incorrect API key provided.",)"
                     R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})");
}

// Each chunk becomes one server-sent event, "data: <json>" followed by a blank line. finish_reason
// is null in every chunk except the last.
std::string stream_event(const nlohmann::json& delta, const nlohmann::json& finish_reason) {
  nlohmann::json chunk = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"model", "gpt-4o-mini"},
      {"choices", nlohmann::json::array(
                      {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  return fmt::format("data: {}\n\n", chunk.dump());
}

}  // namespace

// reset() runs before the routes are registered, so the defaults are already in place when the
// first request can arrive.
FakeLlmService::FakeLlmService() {
  reset();
  http_.on("GET", "/v1/models", [this](const RecordedRequest& r) { return answer(r); });
  http_.on("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return answer(r); });
}

void FakeLlmService::accept_key(std::string key) {
  std::lock_guard lock(mutex_);
  keys_.insert(std::move(key));
}

void FakeLlmService::refuse_all_keys() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

void FakeLlmService::answer_with(std::vector<std::string> pieces) {
  std::lock_guard lock(mutex_);
  pieces_ = std::move(pieces);
}

void FakeLlmService::override_with(std::optional<Reply> reply) {
  std::lock_guard lock(mutex_);
  override_ = std::move(reply);
}

void FakeLlmService::reset() {
  {
    std::lock_guard lock(mutex_);
    keys_.clear();
    pieces_ = {"OK"};
    override_.reset();
  }
  // The recorded requests are cleared after this object's mutex is released, so the two locks are
  // never held together.
  http_.clear_requests();
}

// Because the override is checked first, it answers even requests that carry no valid key. For
// "Authorization: Bearer sk-test-1" the key looked up is "sk-test-1"; a missing header becomes ""
// and fails the prefix check, as does a lowercase "bearer ".
Reply FakeLlmService::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (override_) return *override_;
  const auto authorization = request.header("Authorization").value_or("");
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer) ||
      !keys_.contains(authorization.substr(kBearer.size()))) {
    return refusal();
  }
  if (request.method == "GET") return Reply::json(200, std::string(kModels));

  // With exceptions disabled, bad JSON yields a discarded value instead of throwing, so it falls
  // into the 400 answer.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("messages")) {
    return Reply::json(400, R"({"error":{"message":"'messages' is a required property"}})");
  }
  if (body.value("stream", false)) {
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.chunked = true;
    // For answer_with({"Hel", "lo"}) the stream holds five pieces: the role chunk, two content
    // chunks, the stop chunk, then "[DONE]".
    reply.pieces.push_back({{}, stream_event({{"role", "assistant"}}, nullptr)});
    for (const auto& piece : pieces_) {
      reply.pieces.push_back({{}, stream_event({{"content", piece}}, nullptr)});
    }
    reply.pieces.push_back({{}, stream_event(nlohmann::json::object(), "stop")});
    reply.pieces.push_back({{}, "data: [DONE]\n\n"});
    return reply;
  }
  // Without streaming, the same pieces are joined, so {"Hel", "lo"} gives the content "Hello".
  std::string joined;
  for (const auto& piece : pieces_) joined += piece;
  nlohmann::json completion = {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", "gpt-4o-mini"},
      {"choices", nlohmann::json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", joined}}},
                                          {"finish_reason", "stop"}}})}};
  return Reply::json(200, completion.dump());
}

}  // namespace tavelo::fakes

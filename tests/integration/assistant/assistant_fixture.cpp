/*
 * Holds the fake language-model service shared by the whole test process and builds the state each
 * assistant test starts from. A global gtest environment creates the fake and exports its URL as
 * TAVELO_LLM_URL before the first test, then destroys it after the last; llm_service()
 * dereferences it and is only usable in between. Each fixture resets that shared fake, starts the
 * harness on its own backend in OnlineReady and registers the placeholder token, which TearDown
 * checks never reached the console.
 */
#include "assistant_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "json/json.hpp"
#include "net/endpoints.hpp"

namespace tavelo::app::assistant_test {
namespace {

std::unique_ptr<FakeLlmService>& llm_instance() {
  static std::unique_ptr<FakeLlmService> instance;
  return instance;
}

class LlmServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    llm_instance() = std::make_unique<FakeLlmService>();
    ::setenv("TAVELO_LLM_URL", llm_instance()->url().c_str(), 1);
  }
  void TearDown() override { llm_instance().reset(); }
};

// Registered before main runs; gtest sets it up before the first test, while no other thread of
// the process exists yet.
[[maybe_unused]] ::testing::Environment* const kLlmEnvironment =
    ::testing::AddGlobalTestEnvironment(new LlmServiceEnvironment);

std::string json_string(std::string_view text) {
  return json::dump(nlohmann::ordered_json(std::string(text)));
}

}  // namespace

FakeLlmService& llm_service() { return *llm_instance(); }

RecordedEvent chunk_event(std::string_view text) { return {"llm-chunk", json_string(text)}; }
RecordedEvent error_event(std::string_view text) { return {"llm-error", json_string(text)}; }
const RecordedEvent kDoneEvent{"llm-done", "null"};

// Each piece becomes one HTTP chunk sent 1 ms after the one before it.
Reply streamed(std::vector<std::string> pieces) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.chunked = true;
  for (auto& piece : pieces)
    reply.pieces.push_back({std::chrono::milliseconds(1), std::move(piece)});
  return reply;
}

AssistantTest::AssistantTest() {
  llm_service().reset();
  start();
  set_backend_url(backend.url());
  set_connection(ConnectionState::OnlineReady);
  secret(net::placeholder_token());
}

void AssistantTest::TearDown() { expect_no_secret_printed(); }

}  // namespace tavelo::app::assistant_test

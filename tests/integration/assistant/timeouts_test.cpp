// Each assistant command's request carries its own total time-out (none for suggestions), with
// its deadline fixed when the request is made. Read from the request itself, so no test waits
// them out.
#include <gmock/gmock.h>

#include <chrono>

#include "assistant_fixture.hpp"
#include "backend/sent_requests.hpp"

namespace tavelo::app::assistant_test {
namespace {

using namespace std::chrono_literals;

struct TimeOutCase {
  const char* name;
  const char* args;
  const char* path;
  bool direct_mode;
  std::optional<std::chrono::seconds> timeout;
};

class TimeOuts : public AssistantTest, public ::testing::WithParamInterface<TimeOutCase> {};

TEST_P(TimeOuts, TheRequestCarriesTheCommandsTimeOut) {
  const auto& c = GetParam();
  const std::string key = "sk-test-timeouts";
  store_key(key);
  llm_service().accept_key(key);
  set_developer_mode(c.direct_mode);
  fakes::SentRequests sent;
  (void)call(c.name, c.args);  // the reply does not matter here
  fakes::expect_time_out(sent, c.path, c.timeout);
}

INSTANTIATE_TEST_SUITE_P(
    Assistant, TimeOuts,
    ::testing::Values(
        TimeOutCase{"ask_question_streaming", R"({"query":"q"})", "/api/llm/chat", false, 120s},
        TimeOutCase{"ask_question", R"({"authToken":"t","query":"q"})", "/api/llm/chat", false,
                    60s},
        TimeOutCase{"ask_question", R"({"authToken":"t","query":"q"})", "/v1/chat/completions",
                    true, 60s},
        TimeOutCase{"generate_summary", R"({"transcript":"t"})", "/v1/chat/completions", false,
                    30s},
        TimeOutCase{"validate_api_key", R"({"key":"sk-test-timeouts"})", "/v1/models", false, 10s},
        TimeOutCase{"get_conversation_suggestions", R"({"authToken":"t","transcript":"x"})",
                    "/api/llm/suggest", false, std::nullopt}),
    [](const auto& info) {
      return std::string(info.param.name) + (info.param.direct_mode ? "_direct" : "");
    });

}  // namespace
}  // namespace tavelo::app::assistant_test

#include "assistant_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "json/json.hpp"
#include "net/endpoints.hpp"
#include "support/run.hpp"
#include "support/secrets.hpp"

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

Reply streamed(std::vector<std::string> pieces) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.chunked = true;
  for (auto& piece : pieces)
    reply.pieces.push_back({std::chrono::milliseconds(1), std::move(piece)});
  return reply;
}

AssistantTest::AssistantTest() {
  scoped_store = std::make_unique<storage::ScopedStore>(store);
  llm_service().reset();
  host.add_window();
  objects.manage(state);
  dispatcher = std::make_unique<Dispatcher>(host, objects, command_table());
  set_backend_url(backend.url());
  set_connection(ConnectionState::OnlineReady);
  secret(net::placeholder_token());
}

AssistantTest::~AssistantTest() = default;

void AssistantTest::TearDown() { testing::expect_no_secret_in(console.all_text(), secrets); }

shell::Answer AssistantTest::call(const std::string& name, const std::string& args) {
  return host.invoke(*dispatcher, name, args);
}

std::string AssistantTest::answer(const std::string& name, const std::string& args) {
  auto a = call(name, args);
  return a ? *a : "!" + a.error();
}

void AssistantTest::set_backend_url(std::string url) {
  testing::run(runtime::global().executor(), [&]() -> runtime::Task<void> {
    auto w = co_await state->write();
    w->settings.backend_url = url;
  });
}

void AssistantTest::set_developer_mode(bool on) {
  testing::run(runtime::global().executor(), [&]() -> runtime::Task<void> {
    auto w = co_await state->write();
    w->settings.dev_direct_openai = on;
  });
}

void AssistantTest::set_connection(ConnectionState value) {
  testing::run(runtime::global().executor(), [&]() -> runtime::Task<void> {
    auto w = co_await state->write();
    w->connection_state = value;
  });
}

void AssistantTest::store_token(const std::string& token) {
  store->put_raw(storage::kService, storage::kAuthTokenAccount, token);
  secret(token);
}

void AssistantTest::store_key(const std::string& key) {
  store->put_raw(storage::kService, storage::kOpenAiKeyAccount, key);
  secret(key);
}

std::optional<std::string> AssistantTest::key_in_store() const {
  return store->raw(storage::kService, storage::kOpenAiKeyAccount);
}

void AssistantTest::secret(std::string value) { secrets.push_back(std::move(value)); }

}  // namespace tavelo::app::assistant_test

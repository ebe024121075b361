#include "account_fixture.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "account/token.hpp"
#include "net/endpoints.hpp"
#include "support/run.hpp"
#include "support/secrets.hpp"

namespace tavelo::app::account_test {
namespace {

std::unique_ptr<FakeBackend>& llm_instance() {
  static std::unique_ptr<FakeBackend> instance;
  return instance;
}

class LlmServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    llm_instance() = std::make_unique<FakeBackend>();
    ::setenv("TAVELO_LLM_URL", llm_instance()->url().c_str(), 1);
  }
  void TearDown() override { llm_instance().reset(); }
};

// Registered before main runs; gtest owns the environment and sets it up before the first test,
// while no other thread of the process exists yet.
[[maybe_unused]] ::testing::Environment* const kLlmEnvironment =
    ::testing::AddGlobalTestEnvironment(new LlmServiceEnvironment);

}  // namespace

FakeBackend& llm_service() { return *llm_instance(); }

std::string base64url(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : bytes) {
    bits = (bits << 8) | static_cast<std::uint8_t>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kDigits[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kDigits[(bits << (6 - held)) & 63];
  return out;
}

std::string token_with_payload(std::string_view payload_json, std::string_view tag) {
  return fmt::format("eyJhbGciOiJIUzI1NiJ9.{}.SECRETsig-{}", base64url(payload_json), tag);
}

std::string token_expiring_in(std::int64_t seconds_from_now, std::string_view tag) {
  return token_with_payload(
      fmt::format(R"({{"userId":"u-1","exp":{}}})", unix_now() + seconds_from_now), tag);
}

std::string session_json(std::string_view id, std::string_view extra) {
  return fmt::format(R"({{"id":"{}","startedAt":"2024-05-01T10:00:00Z","messageCount":0{}}})", id,
                     extra);
}

AuthUser sample_user(std::string id) {
  return AuthUser{std::move(id), "ada@example.test", "Ada", std::nullopt};
}

AccountTest::AccountTest() {
  scoped_store = std::make_unique<storage::ScopedStore>(store);
  llm_service().clear_requests();
  host.add_window();
  SharedObjects objects;
  objects.manage(state);
  dispatcher = std::make_unique<Dispatcher>(host, std::move(objects), command_table());
  set_backend_url(backend.url());
  // The user's own language-model key sits in the store throughout: no command here may print
  // it.
  const std::string key = "sk-llm-SECRET-key-4f9a";
  store->put_raw(storage::kService, storage::kOpenAiKeyAccount, key);
  secret(key);
  secret(net::placeholder_token());
}

AccountTest::~AccountTest() = default;

void AccountTest::TearDown() { testing::expect_no_secret_in(console.all_text(), secrets); }

shell::Answer AccountTest::call(const std::string& name, const std::string& args) {
  return host.invoke(*dispatcher, name, args);
}

std::string AccountTest::answer(const std::string& name, const std::string& args) {
  auto a = call(name, args);
  return a ? *a : "!" + a.error();
}

void AccountTest::set_backend_url(std::string url) {
  testing::run(runtime::global().executor(), [&]() -> runtime::Task<void> {
    auto w = co_await state->write();
    w->settings.backend_url = url;
  });
}

void AccountTest::set_developer_mode(bool on) {
  testing::run(runtime::global().executor(), [&]() -> runtime::Task<void> {
    auto w = co_await state->write();
    w->settings.dev_direct_openai = on;
  });
}

void AccountTest::set_connection(ConnectionState value) {
  testing::run(runtime::global().executor(), [&]() -> runtime::Task<void> {
    auto w = co_await state->write();
    w->connection_state = value;
  });
}

ConnectionState AccountTest::connection() {
  return testing::run(runtime::global().executor(), [&]() -> runtime::Task<ConnectionState> {
    auto r = co_await state->read();
    co_return r->connection_state;
  });
}

void AccountTest::cache_user(std::optional<AuthUser> user) {
  testing::run(runtime::global().executor(), [&]() -> runtime::Task<void> {
    auto w = co_await state->write();
    w->current_user = user;
  });
}

std::optional<AuthUser> AccountTest::cached_user() {
  return testing::run(runtime::global().executor(),
                      [&]() -> runtime::Task<std::optional<AuthUser>> {
                        auto r = co_await state->read();
                        co_return r->current_user;
                      });
}

void AccountTest::store_token(const std::string& token) {
  store->put_raw(storage::kService, storage::kAuthTokenAccount, token);
  secret(token);
}

std::optional<std::string> AccountTest::token_in_store() const {
  return store->raw(storage::kService, storage::kAuthTokenAccount);
}

void AccountTest::secret(std::string value) { secrets.push_back(std::move(value)); }

}  // namespace tavelo::app::account_test

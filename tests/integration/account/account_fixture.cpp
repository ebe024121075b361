/*
 * Shared helpers for account integration tests: a process-wide fake language-model backend,
 * created once by a gtest environment and published through TAVELO_LLM_URL; builders for tokens,
 * session JSON and users; and the AccountTest fixture, which starts the app against its own
 * backend, stores a key and checks on teardown that no secret was printed.
 */
#include "account_fixture.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "account/token.hpp"
#include "net/endpoints.hpp"

namespace tavelo::app::account_test {
namespace {

std::unique_ptr<FakeBackend>& llm_instance() {
  static std::unique_ptr<FakeBackend> instance;
  return instance;
}

class LlmServiceEnvironment : public ::testing::Environment {
 public:
  // The environment variable is set before any test starts the app, so every test reads the same
  // fake's URL.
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

// Unpadded base64url: each byte adds 8 bits, each full 6 bits become a digit, and leftover bits
// are shifted up to fill a last digit. Example: "a" (0x61) gives 'Y' from its top 6 bits, then 'Q'
// from the last 2 bits padded with zeros: "YQ".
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

// Three dot-separated parts with the payload base64url-encoded; tag makes the last part differ
// between tokens.
std::string token_with_payload(std::string_view payload_json, std::string_view tag) {
  return fmt::format("eyJhbGciOiJIUzI1NiJ9.{}.SECRETsig-{}", base64url(payload_json), tag);
}

// A negative seconds_from_now gives a token that has already expired.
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
  // The language-model fake lives across tests, so its recorded requests are cleared first.
  llm_service().clear_requests();
  start();
  set_backend_url(backend.url());
  // The user's own language-model key sits in the store throughout: no command here may print
  // it.
  store_key("sk-llm-SECRET-key-4f9a");
  secret(net::placeholder_token());
}

void AccountTest::TearDown() { expect_no_secret_printed(); }

void AccountTest::cache_user(std::optional<AuthUser> user) {
  change_state([&](AppState& s) { s.current_user = user; });
}

std::optional<AuthUser> AccountTest::cached_user() {
  return read_state([](const AppState& s) { return s.current_user; });
}

}  // namespace tavelo::app::account_test

#pragma once
// The account and session commands as the page calls them: a dispatcher with the whole command
// table, the fake backend service on 127.0.0.1, the in-memory secret store and a capture of the
// console. Every test ends with the check that no secret it used reached the console.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatch.hpp"
#include "app/state.hpp"
#include "backend/fake_backend.hpp"
#include "fakes/fake_host.hpp"
#include "memory_store/memory_store.hpp"
#include "secrets/keychain.hpp"
#include "support/capture.hpp"

namespace tavelo::app::account_test {

using fakes::FakeBackend;
using fakes::RecordedRequest;
using fakes::Reply;

// Nothing listens on this port: connections are refused at once (a request without a reply).
inline constexpr std::string_view kRefusedUrl = "http://127.0.0.1:1";

// The fake language-model service, started once per test process before the first test (the
// endpoint is read once per process).
FakeBackend& llm_service();

// Unpadded URL-safe Base64 (the tests' own encoder).
std::string base64url(std::string_view bytes);

// A three-part token with this payload JSON; `tag` makes its signature unique.
std::string token_with_payload(std::string_view payload_json, std::string_view tag = "t");
// A token that expires `seconds_from_now` seconds from now.
std::string token_expiring_in(std::int64_t seconds_from_now, std::string_view tag = "t");

// A session reply with the three required keys.
std::string session_json(std::string_view id, std::string_view extra = "");

class AccountTest : public ::testing::Test {
 protected:
  AccountTest();
  ~AccountTest() override;
  void TearDown() override;

  // Invokes a command as the page does and waits for its answer.
  shell::Answer call(const std::string& name, const std::string& args = "{}");
  // The answer's JSON text, or "!" and the error sentence.
  std::string answer(const std::string& name, const std::string& args = "{}");

  void set_backend_url(std::string url);
  void set_developer_mode(bool on);
  void set_connection(ConnectionState value);
  ConnectionState connection();
  void cache_user(std::optional<AuthUser> user);
  std::optional<AuthUser> cached_user();

  // The sign-in token in the store (bypassing every failure switch).
  void store_token(const std::string& token);
  std::optional<std::string> token_in_store() const;

  // A value that must never reach the console (a token, a sign-in code, a key).
  void secret(std::string value);

  std::vector<std::string> out() const { return console.out(); }
  std::vector<std::string> err() const { return console.err(); }

  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  std::unique_ptr<storage::ScopedStore> scoped_store;
  testing::ConsoleCapture console;
  FakeBackend backend;
  testing::FakeHost host;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::string> secrets;
};

AuthUser sample_user(std::string id = "u-1");

namespace {

// Test cases print as their name (or what identifies them) in test names and messages, rather
// than as raw bytes.
template <class T>
requires requires(const T& c) { c.name; }
void PrintTo(const T& c, std::ostream* os) { *os << c.name; }
template <class T>
requires(
    requires(const T& c) { c.status; } &&
    !requires(const T& c) { c.name; }) void PrintTo(const T& c, std::ostream* os) {
  *os << c.status;
}
template <class T>
requires(
    requires(const T& c) { c.command; } &&
    !requires(const T& c) { c.name; }) void PrintTo(const T& c, std::ostream* os) {
  *os << c.command << " " << c.args;
}

}  // namespace

}  // namespace tavelo::app::account_test

/*
 * A test calls manage() to hand objects to the commands, and start() then builds a dispatcher over
 * the fake host and those objects. Commands are invoked through the host and wait for an answer.
 * The state helpers run a coroutine on the global executor that takes the state's lock. Values
 * stored as token or key are also recorded as secrets, which expect_no_secret_printed looks for in
 * the captured console text.
 */
#include "support/command_harness.hpp"

#include "app/command_table.hpp"
#include "secrets/keychain.hpp"
#include "support/secrets.hpp"

namespace tavelo::testing {

// The state is managed before anything a test adds, so every dispatcher built later can reach it.
CommandHarness::CommandHarness() { objects.manage(state); }

CommandHarness::~CommandHarness() = default;

void CommandHarness::start() { start(app::command_table()); }

void CommandHarness::start(std::vector<app::CommandRow> table) {
  // Replaces any earlier dispatcher; objects managed after this call reach commands only after the
  // next start().
  dispatcher = std::make_unique<app::Dispatcher>(host, objects, std::move(table));
}

shell::Answer CommandHarness::call(const std::string& name, const std::string& args,
                                   std::chrono::milliseconds timeout) {
  // start() must have run first, since the dispatcher is dereferenced unchecked.
  return host.invoke(*dispatcher, name, args, timeout);
}

std::string CommandHarness::answer(const std::string& name, const std::string& args,
                                   std::chrono::milliseconds timeout) {
  auto a = call(name, args, timeout);
  // A failed answer whose error is "no window" becomes "!no window".
  return a ? *a : "!" + a.error();
}

void CommandHarness::set_backend_url(std::string url) {
  // Capturing `url` by reference holds, because change_state waits for the coroutine to finish
  // before returning.
  change_state([&](app::AppState& s) { s.settings.backend_url = url; });
}

void CommandHarness::set_developer_mode(bool on) {
  change_state([&](app::AppState& s) { s.settings.dev_direct_openai = on; });
}

void CommandHarness::set_connection(app::ConnectionState value) {
  change_state([&](app::AppState& s) { s.connection_state = value; });
}

app::ConnectionState CommandHarness::connection() {
  return read_state([](const app::AppState& s) { return s.connection_state; });
}

void CommandHarness::store_token(const std::string& token) {
  // Writes straight into the in-memory store and registers the token as a secret.
  store->put_raw(storage::kService, storage::kAuthTokenAccount, token);
  secret(token);
}

void CommandHarness::store_key(const std::string& key) {
  store->put_raw(storage::kService, storage::kOpenAiKeyAccount, key);
  secret(key);
}

std::optional<std::string> CommandHarness::token_in_store() const {
  return store->raw(storage::kService, storage::kAuthTokenAccount);
}

std::optional<std::string> CommandHarness::key_in_store() const {
  return store->raw(storage::kService, storage::kOpenAiKeyAccount);
}

void CommandHarness::secret(std::string value) { secrets.push_back(std::move(value)); }

void CommandHarness::expect_no_secret_printed() const {
  // Every registered secret is checked against all lines of both streams.
  expect_no_secret_in(console.all_text(), secrets);
}

}  // namespace tavelo::testing

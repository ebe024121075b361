#pragma once
// The answer assistant's commands as the page calls them: a dispatcher with the whole command
// table, the fake backend service and the fake language-model service on 127.0.0.1, the
// in-memory secret store, the recording shell and a capture of the console. Every test ends with
// the check that no secret it used (the sign-in token, the user's key, the placeholder token)
// reached the console.

#include <gtest/gtest.h>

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
#include "llm_service/fake_llm_service.hpp"
#include "memory_store/memory_store.hpp"
#include "secrets/keychain.hpp"
#include "support/capture.hpp"

namespace tavelo::testing {
// Events print as their name and payload in test messages.
inline void PrintTo(const RecordedEvent& e, std::ostream* os) {
  *os << e.event << " " << e.payload;
}
}  // namespace tavelo::testing

namespace tavelo::app::assistant_test {

using fakes::FakeBackend;
using fakes::FakeLlmService;
using fakes::Gate;
using fakes::RecordedRequest;
using fakes::Reply;
using testing::RecordedEvent;

// Nothing listens on this port: connections are refused at once (a request without a reply).
inline constexpr std::string_view kRefusedUrl = "http://127.0.0.1:1";

// The fake language-model service, started once per test process before the first test (its
// address is read once per process).
FakeLlmService& llm_service();

// Events as the recording shell holds them: the name and the payload's JSON text.
RecordedEvent chunk_event(std::string_view text);
RecordedEvent error_event(std::string_view text);
extern const RecordedEvent kDoneEvent;

// A streamed reply in HTTP chunks, one per piece, each after a short pause.
Reply streamed(std::vector<std::string> pieces);

class AssistantTest : public ::testing::Test {
 protected:
  AssistantTest();
  ~AssistantTest() override;
  void TearDown() override;

  shell::Answer call(const std::string& name, const std::string& args = "{}");
  // The answer's JSON text, or "!" and the error sentence.
  std::string answer(const std::string& name, const std::string& args = "{}");

  void set_backend_url(std::string url);
  void set_developer_mode(bool on);
  void set_connection(ConnectionState value);

  // The sign-in token and the user's language-model key in the store (bypassing every failure
  // switch); both count as secrets.
  void store_token(const std::string& token);
  void store_key(const std::string& key);
  std::optional<std::string> key_in_store() const;
  void secret(std::string value);

  std::vector<std::string> out() const { return console.out(); }
  std::vector<std::string> err() const { return console.err(); }
  std::vector<RecordedEvent> events() const { return host.events(); }

  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  std::unique_ptr<storage::ScopedStore> scoped_store;
  testing::ConsoleCapture console;
  FakeBackend backend;
  testing::FakeHost host;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  SharedObjects objects;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::string> secrets;
};

}  // namespace tavelo::app::assistant_test

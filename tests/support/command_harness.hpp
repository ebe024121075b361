#pragma once
// The program's commands as the page calls them: a dispatcher over the whole command table (or a
// table of the test's own), the shared state, the recording shell with its main window, the
// in-memory secret store and a capture of the console. A test hands over the objects its commands
// need, starts the dispatcher and calls:
//
//   testing::CommandHarness commands;
//   commands.manage(std::make_shared<app::ScreenCaptureSlot>(screen.platform()));
//   commands.start();
//   EXPECT_EQ(commands.answer("get_latest_screenshot"), "null");
//
// Fixtures derive from it (beside ::testing::Test) to reach its members by name.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "fakes/fake_host.hpp"
#include "memory_store/memory_store.hpp"
#include "support/capture.hpp"
#include "support/run.hpp"

namespace tavelo::testing {

class CommandHarness {
 public:
  // The shared state is handed over already; the dispatcher waits for start().
  CommandHarness();
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  // Hands an object to the commands of the next start().
  template <typename T>
  void manage(std::shared_ptr<T> object) {
    objects.manage(std::move(object));
  }

  // Builds the dispatcher over the objects handed so far, with the program's command table or the
  // given one; a later start replaces it.
  void start();
  void start(std::vector<app::CommandRow> table);

  // Invokes a command as the page does and waits for its answer.
  shell::Answer call(const std::string& name, const std::string& args = "{}",
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The answer's JSON text, or "!" and the error sentence.
  std::string answer(const std::string& name, const std::string& args = "{}",
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Changes the shared state under its write lock, as a command would: change(app::AppState&).
  template <typename F>
  void change_state(F change) {
    run(runtime::global().executor(), [&]() -> runtime::Task<void> {
      auto w = co_await state->write();
      change(*w);
    });
  }
  // What read(const app::AppState&) makes of the shared state, under its read lock.
  template <typename F>
  auto read_state(F read) {
    using T = std::invoke_result_t<F&, const app::AppState&>;
    return run(runtime::global().executor(), [&]() -> runtime::Task<T> {
      auto r = co_await state->read();
      co_return read(*r);
    });
  }

  void set_backend_url(std::string url);
  void set_developer_mode(bool on);
  void set_connection(app::ConnectionState value);
  app::ConnectionState connection();

  // The sign-in token and the user's language-model key in the store (bypassing every failure
  // switch); both count as secrets.
  void store_token(const std::string& token);
  void store_key(const std::string& key);
  std::optional<std::string> token_in_store() const;
  std::optional<std::string> key_in_store() const;

  // A value that must never reach the console (a token, a sign-in code, a key).
  void secret(std::string value);
  // The check that ends a test that handles secrets: none of them reached the console.
  void expect_no_secret_printed() const;

  std::vector<std::string> out() const { return console.out(); }
  std::vector<std::string> err() const { return console.err(); }
  std::vector<RecordedEvent> events() const { return host.events(); }

  ConsoleCapture console;
  std::shared_ptr<storage::MemoryStore> store = std::make_shared<storage::MemoryStore>();
  storage::ScopedStore scoped_store{store};
  FakeHost host;
  std::shared_ptr<FakeWindow> main_window = host.add_window();
  std::shared_ptr<app::SharedState> state = std::make_shared<app::SharedState>();
  app::SharedObjects objects;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::vector<std::string> secrets;
};

}  // namespace tavelo::testing

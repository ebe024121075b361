// A keychain that waits for the user (a locked keyring asking for its password) must not hold
// the runtime's workers: the commands wait for it on the blocking pool while every other
// command goes on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "account_fixture.hpp"
#include "runtime/runtime.hpp"

namespace tavelo::app::account_test {
namespace {

using namespace std::chrono_literals;

// Every call waits until the test lets them all through, then goes to the inner store.
class WaitingStore : public storage::PasswordStore {
 public:
  explicit WaitingStore(std::shared_ptr<storage::PasswordStore> inner) : inner_(std::move(inner)) {}

  std::expected<std::string, storage::StorageError> get_password(
      std::string_view service, std::string_view account) override {
    wait();
    return inner_->get_password(service, account);
  }
  std::expected<void, storage::StorageError> set_password(std::string_view service,
                                                          std::string_view account,
                                                          std::string_view password) override {
    wait();
    return inner_->set_password(service, account, password);
  }
  std::expected<void, storage::StorageError> delete_password(std::string_view service,
                                                             std::string_view account) override {
    wait();
    return inner_->delete_password(service, account);
  }

  // Waits until `count` calls are waiting at once; false when the time ran out first.
  bool wait_for_waiting(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void let_through() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }

  std::shared_ptr<storage::PasswordStore> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t waiting_ = 0;
  bool open_ = false;
};

TEST_F(AccountTest, AKeychainWaitingForTheUserHoldsUpNoOtherCommand) {
  auto waiting = std::make_shared<WaitingStore>(store);
  storage::ScopedStore use(waiting);
  set_connection(ConnectionState::OnlineReady);
  backend.on("POST", "/api/sessions", Reply::json(200, session_json("s-1")));
  backend.on("POST", "/api/llm/chat", Reply::text(200, "data: [DONE]\n"));

  // Commands of both subsystems that read or write a secret, more of them than there are
  // workers.
  const std::pair<const char*, const char*> commands[] = {
      {"get_current_user", "{}"},
      {"create_backend_session", "{}"},
      {"ask_question_streaming", R"({"query":"q"})"},
      {"has_api_key", "{}"},
      {"get_api_key", "{}"},
      {"save_api_key", R"({"key":"sk-test-key-1"})"},
      {"sign_out", "{}"},
  };
  const std::size_t calls = runtime::global().worker_count() + std::size(commands);
  auto answered = std::make_shared<std::atomic<std::size_t>>(0);
  host.run_on_main([&] {
    for (std::size_t i = 0; i < calls; ++i) {
      const auto& [name, args] = commands[i % std::size(commands)];
      shell::Call c{name, args, host.find_window("main"),
                    [answered](shell::Answer) { ++*answered; }};
      ASSERT_TRUE(dispatcher->dispatch_command(std::move(c))) << name;
    }
  });
  EXPECT_TRUE(waiting->wait_for_waiting(calls, 20s))
      << "only " << waiting->waiting() << " of " << calls << " calls reached the keychain";

  // A command that needs no secret still gets a worker and its answer.
  backend.on("GET", "/api/health", Reply::json(200, R"({"status":"ok"})"));
  auto health = host.invoke(*dispatcher, "check_connectivity", "{}", 20s);
  EXPECT_TRUE(health) << health.error();
  EXPECT_EQ(answered->load(), 0u);

  waiting->let_through();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       answered->load() < calls && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answered->load(), calls);
}

}  // namespace
}  // namespace tavelo::app::account_test

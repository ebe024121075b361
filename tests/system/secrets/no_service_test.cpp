// With a session bus on which no Secret Service runs (and none can be started), every operation
// fails as a keychain failure, never as a missing item, and answers at once.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diag/log.hpp"
#include "secrets/keychain.hpp"
#include "secrets/linux/secret_service.hpp"
#include "support/private_bus.hpp"

extern char** environ;

namespace tavelo::storage {
namespace {

namespace fs = std::filesystem;

// A dbus-daemon with no service directories: a call to a name nobody owns fails straight away
// instead of starting a keyring.
class EmptyBus {
 public:
  EmptyBus() {
    char pattern[] = "/tmp/tavelo-empty-bus.XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    const fs::path config = dir_ / "bus.conf";
    testing::write_private_bus_config(config, dir_ / "bus");
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Its start-up notices (fd limits and the like) are noise here.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string config_arg = "--config-file=" + config.string();
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"),
                               const_cast<char*>(config_arg.c_str()), const_cast<char*>("--nofork"),
                               const_cast<char*>("--print-address=1"), nullptr};
    const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    // The daemon prints its address once it listens.
    std::unique_ptr<FILE, int (*)(FILE*)> reader(fdopen(out[0], "r"), fclose);
    char line[512] = {};
    if (reader && std::fgets(line, sizeof line, reader.get())) {
      address_ = line;
      while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
        address_.pop_back();
      }
    }
  }
  ~EmptyBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Captures what is written to the process's standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_ = nullptr;
  int saved_ = -1;
};

class NoSecretServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = std::make_unique<EmptyBus>();
    // Before the first libsecret call: the session bus connection is made once per process.
    if (!bus_->address().empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  static void TearDownTestSuite() { bus_.reset(); }
  void SetUp() override { ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start"; }

  static bool is_keychain_failure_of(const StorageError& e, std::string_view function) {
    return e.kind() == StorageError::Kind::Keychain &&
           e.message().rfind(fmt::format("{} failed: ", function), 0) == 0 &&
           e.message().size() > function.size() + 9;
  }

  static std::unique_ptr<EmptyBus> bus_;
};

std::unique_ptr<EmptyBus> NoSecretServiceTest::bus_;

TEST_F(NoSecretServiceTest, EveryStoreOperationFailsAsKeychainNamingTheCall) {
  SecretServiceStore store;
  StderrCapture captured;
  const auto got = store.get_password("com.tavelo.desktop", "auth-token");
  const auto set = store.set_password("com.tavelo.desktop", "auth-token", "tok");
  const auto deleted = store.delete_password("com.tavelo.desktop", "auth-token");
  const std::string written = captured.text();

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(is_keychain_failure_of(got.error(), "secret_password_lookup_binary_sync"))
      << debug(got.error());
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(is_keychain_failure_of(set.error(), "secret_password_store_binary_sync"))
      << debug(set.error());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(is_keychain_failure_of(deleted.error(), "secret_password_clear_sync"))
      << debug(deleted.error());
  EXPECT_EQ(written, "");
}

TEST_F(NoSecretServiceTest, KeychainManagerOnTheSecretServiceReportsTheFailure) {
  std::vector<diag::LogEvent> events;
  auto previous = diag::set_log_sink([&](const diag::LogEvent& e) { events.push_back(e); });
  auto previous_store = set_password_store(std::make_shared<SecretServiceStore>());
  KeychainManager keychain;

  const auto token = keychain.get_auth_token();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().kind(), StorageError::Kind::Keychain) << debug(token.error());
  EXPECT_EQ(display(token.error())
                .rfind("Keychain error: secret_password_lookup_binary_sync failed: ", 0),
            0u);
  EXPECT_FALSE(keychain.has_openai_api_key());
  // A refused delete is not a missing item, so it is not turned into success.
  const auto deleted = keychain.delete_auth_token();
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), StorageError::Kind::Keychain);
  const auto stored = keychain.set_openai_api_key("sk-secret");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), StorageError::Kind::Keychain);
  EXPECT_TRUE(events.empty());

  set_password_store(std::move(previous_store));
  diag::set_log_sink(std::move(previous));
}

}  // namespace
}  // namespace tavelo::storage

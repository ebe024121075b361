// The single-instance guard between real processes on a local socket in a private directory
// (never the program's own socket path).

#include "shell/linux/single_instance.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "process.hpp"

#ifndef SI_LAUNCH
#error "SI_LAUNCH names the helper program"
#endif

namespace tavelo::shell {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using ::testing::HasSubstr;
using testing::pump_until;
using testing::run;

struct Launch {
  std::vector<std::string> argv;
  std::string cwd;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavelo-si-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Other users must reach the socket's directory for the tests that run as them.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    path_ = (dir_ / "si.sock").string();
    helper_ = (dir_ / "si_launch").string();
    fs::copy_file(SI_LAUNCH, helper_);
    fs::permissions(helper_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void TearDown() override {
    primary_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Becomes the running instance in this process; second launches land in launches_.
  void become_primary() {
    auto acquired = SingleInstance::acquire(
        path_, {"/usr/bin/tavelo"}, "/", [this](std::vector<std::string> argv, std::string cwd) {
          launches_.push_back({std::move(argv), std::move(cwd)});
        });
    ASSERT_TRUE(acquired.has_value()) << acquired.error();
    ASSERT_EQ(acquired->first, SingleInstance::Role::Primary);
    ASSERT_NE(acquired->second, nullptr);
    primary_ = std::move(acquired->second);
  }

  std::vector<std::string> launch_args(std::vector<std::string> args) {
    args.insert(args.begin(), {helper_, "launch", path_});
    return args;
  }

  static std::vector<std::string> as_nobody(std::vector<std::string> args) {
    args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return args;
  }

  fs::path dir_;
  std::string path_;
  std::string helper_;
  std::unique_ptr<SingleInstance> primary_;
  std::vector<Launch> launches_;
};

#define REQUIRE_ROOT()                                                               \
  do {                                                                               \
    if (geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root"; \
  } while (0)

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverItsArgumentsAndDirectoryAndExitsZero) {
  become_primary();
  fs::create_directory(dir_ / "work");
  const std::vector<std::string> args = {"tavelo://auth/callback?code=C&state=S", "two words", "",
                                         "\xff\xfe not utf-8"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = run(launch_args(args), {}, (dir_ / "work").string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "secondary\n");
  }
  ASSERT_EQ(launches_.size(), 2u);
  std::vector<std::string> expected = args;
  expected.insert(expected.begin(), helper_);
  EXPECT_EQ(launches_[0].argv, expected);
  EXPECT_EQ(launches_[0].cwd, (dir_ / "work").string());
}

// A socket file that nobody listens on, as a crashed instance leaves it.
void leave_stale_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

class SingleInstanceRaceTest : public SingleInstanceTest,
                               public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(StaleSocketLeftBefore, SingleInstanceRaceTest, ::testing::Bool());

// Ten launches that wait for one file and so start at the same moment: exactly one becomes the
// running instance and the nine others hand it their arguments and exit 0.
void race_ten_launches(const std::string& helper, const std::string& path, const std::string& go) {
  constexpr int kLaunches = 10;
  std::vector<std::unique_ptr<Child>> launches;
  for (int i = 0; i < kLaunches; ++i) {
    launches.push_back(std::make_unique<Child>(
        std::vector<std::string>{helper, "race", path, go, fmt::format("n{}", i)}));
  }
  std::ofstream(go) << "go";  // every launch is waiting for this file: they start together

  ASSERT_TRUE(pump_until(
      [&] {
        int done = 0;
        for (auto& c : launches) done += c->finished() ? 1 : 0;
        return done >= kLaunches - 1;
      },
      std::chrono::seconds(20)))
      << "fewer than nine launches ended";

  Child* primary = nullptr;
  std::set<std::string> handed_over;
  for (int i = 0; i < kLaunches; ++i) {
    Child& c = *launches[i];
    if (!c.finished()) {
      EXPECT_EQ(primary, nullptr) << "two launches are still running";
      primary = &c;
      continue;
    }
    EXPECT_EQ(c.result().exit_code, 0) << "launch " << i << ": " << c.result().err;
    EXPECT_EQ(c.result().out, "secondary\n") << "launch " << i;
    handed_over.insert(fmt::format("n{}", i));
  }
  ASSERT_NE(primary, nullptr) << "no launch became the running instance";
  ASSERT_EQ(handed_over.size(), std::size_t{kLaunches - 1});

  // The running instance took every other launch over, each with its own argument.
  ASSERT_TRUE(pump_until([&] {
    primary->collect();
    return std::count(primary->result().out.begin(), primary->result().out.end(), '\n') ==
           kLaunches;
  })) << primary->result().out;
  auto ended = primary->stop();
  EXPECT_TRUE(ended.out.starts_with("primary\n")) << ended.out;
  std::set<std::string> received;
  std::istringstream lines(ended.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("launch ")) continue;
    std::string tag = line.substr(0, line.find('|'));
    received.insert(tag.substr(tag.rfind(' ') + 1));
  }
  EXPECT_EQ(received, handed_over);
}

TEST_P(SingleInstanceRaceTest, TenLaunchesAtOnceLeaveOneRunningInstanceThatGetsTheOtherNine) {
  // The window between two launches is narrow: a few rounds make a lost race show.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (GetParam()) leave_stale_socket(path_);
    race_ten_launches(helper_, path_, (dir_ / fmt::format("go{}", round)).string());
    if (HasFatalFailure()) return;
  }
}

TEST_F(SingleInstanceTest, TheSocketIsOnlyForItsOwner) {
  mode_t old = umask(0);  // the mode must not depend on the process's umask
  become_primary();
  umask(old);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(SingleInstanceTest, AStaleSocketFileIsReplaced) {
  leave_stale_socket(path_);
  become_primary();
  auto r = run(launch_args({"again"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].argv.back(), "again");
}

TEST_F(SingleInstanceTest, APathThatIsNotASocketIsRefusedAndLeftAlone) {
  fs::path stale_socket_elsewhere = dir_ / "elsewhere.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale_socket_elsewhere.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    fs::file_type type;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; },
       fs::file_type::regular},
      {"directory", [](const std::string& p) { fs::create_directory(p); },
       fs::file_type::directory},
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, fs::file_type::fifo},
      {"symbolic link to a socket",
       [&](const std::string& p) { fs::create_symlink(stale_socket_elsewhere, p); },
       fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(path_);
    auto acquired = SingleInstance::acquire(path_, {"x"}, "/", {});
    ASSERT_FALSE(acquired.has_value());
    EXPECT_THAT(acquired.error(), HasSubstr(path_));
    EXPECT_THAT(acquired.error(), HasSubstr("not a socket"));
    EXPECT_EQ(fs::symlink_status(path_).type(), c.type);
    if (c.type == fs::file_type::regular) {
      std::ifstream in(path_);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content, "keep me");
    }
    fs::remove(path_);
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(stale_socket_elsewhere)));
}

TEST_F(SingleInstanceTest, AnEndedInstanceRemovesItsSocketAndTheNextLaunchTakesOver) {
  become_primary();
  primary_.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  auto r = run(launch_args({}));
  EXPECT_EQ(r.exit_code, 3) << "the next launch did not become the running instance: " << r.err;
  EXPECT_EQ(r.out, "primary\n");
}

TEST_F(SingleInstanceTest, BrokenOrSilentPeersDoNotStopTheNextLaunch) {
  become_primary();
  // A peer that connects and never writes.
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A peer that announces far more than it may send.
  auto oversize = run({helper_, "raw", path_, "0x7fffffff", "x"});
  EXPECT_EQ(oversize.out, "refused\n");
  // A peer whose message does not hold together (a length shorter than its content).
  auto short_length = run({helper_, "raw", path_, "3", "x"});
  EXPECT_EQ(short_length.out, "refused\n");

  auto r = run(launch_args({"after"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].argv.back(), "after");
  close(silent);
}

// The processor time (user and system) that a process has used so far.
std::chrono::milliseconds cpu_time_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);  // utime, stime
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The peak resident memory of a process so far, in KiB.
long peak_memory_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Peers of the same user that connect and then send only part of a launch, up to `wanted` of
// them or as many as the running instance lets in; each holds its connection open.
class PeerFlood {
 public:
  PeerFlood(const std::string& path, int wanted, std::uint32_t announced, std::size_t sent)
      : announced_(announced), sent_(sent) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < wanted; ++i) {
      int fd = -1;
      // A full backlog answers EAGAIN: give the running instance a moment to take some.
      for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fd < 0) break;
      peers_.push_back({fd, message_head()});
      pump_writes();
    }
    // Whatever the instance still reads, within a generous bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pump_writes() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~PeerFlood() {
    for (auto& p : peers_) close(p.fd);
  }
  std::size_t connected() const { return peers_.size(); }

 private:
  struct Peer {
    int fd;
    std::string pending;
  };
  std::string message_head() const {
    std::string head;
    for (int shift = 24; shift >= 0; shift -= 8) {
      head.push_back(static_cast<char>((announced_ >> shift) & 0xff));
    }
    return head + std::string(sent_, 'x');
  }
  // Writes what each peer still has to send; returns whether some peer still has bytes the
  // running instance may yet read.
  bool pump_writes() {
    bool more = false;
    for (auto& p : peers_) {
      while (!p.pending.empty()) {
        ssize_t n = send(p.fd, p.pending.data(), p.pending.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            more = true;
          else
            p.pending.clear();  // the instance dropped this peer
          break;
        }
        p.pending.erase(0, static_cast<std::size_t>(n));
      }
    }
    return more;
  }

  std::uint32_t announced_;
  std::size_t sent_;
  std::vector<Peer> peers_;
};

struct FloodCase {
  const char* what;
  std::optional<int> spare_descriptors;  // the running instance's descriptors left free
  bool launch_gets_through;
};

class PeerFloodTest : public SingleInstanceTest, public ::testing::WithParamInterface<FloodCase> {};

INSTANTIATE_TEST_SUITE_P(Flood, PeerFloodTest,
                         ::testing::Values(FloodCase{"plenty of descriptors", std::nullopt, true},
                                           FloodCase{"two descriptors left", 2, true},
                                           FloodCase{"no descriptor left", 0, false}),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Hundreds of peers that never finish their launch once took a descriptor each until accept
// failed, and then the readable listener kept the main loop busy for as long as they stayed.
TEST_P(PeerFloodTest, PeersThatNeverFinishNeitherSpinTheInstanceNorKeepARealLaunchOut) {
  const FloodCase& c = GetParam();
  std::vector<std::string> serve{helper_, "serve", path_, "600"};
  if (c.spare_descriptors) serve.push_back(std::to_string(*c.spare_descriptors));
  Child primary(serve);
  ASSERT_TRUE(pump_until([&] {
    primary.collect();
    return primary.result().out.find("listening") != std::string::npos || primary.finished();
  })) << primary.result().err;
  ASSERT_EQ(primary.result().err, "");

  PeerFlood flood(path_, 400, 1000, 10);
  if (c.launch_gets_through) {
    EXPECT_GT(flood.connected(), 16u) << "the flood did not get past the listen backlog";
  }

  // Idle while the flood holds on: the instance waits rather than looks again and again.
  const auto wall = std::chrono::milliseconds(3000);
  const auto before = cpu_time_of(primary.pid());
  std::this_thread::sleep_for(wall);
  const auto used = cpu_time_of(primary.pid()) - before;
  EXPECT_LT(used, wall / 3) << "the running instance kept a processor busy under the flood";

  auto launch = run(launch_args({"real"}));
  ASSERT_FALSE(launch.timed_out);
  if (c.launch_gets_through) {
    EXPECT_EQ(launch.exit_code, 0) << launch.err;
    EXPECT_EQ(launch.out, "secondary\n");
    EXPECT_TRUE(pump_until([&] {
      primary.collect();
      return primary.result().out.find(" real|") != std::string::npos;
    })) << primary.result().out;
  } else {
    // With no descriptor at all nothing can be taken, but the launch is told so and ends.
    EXPECT_EQ(launch.exit_code, 2);
    EXPECT_THAT(launch.err,
                ::testing::AnyOf(HasSubstr("took no new launch"), HasSubstr("did not answer")));
  }
  primary.stop();
}

// Each peer announced a long launch and sent all of it but its last byte; the instance kept
// every one of them.
TEST_F(SingleInstanceTest, PeersSendingLongLaunchesThatNeverEndHoldLittleMemory) {
  Child primary({helper_, "serve", path_, "600"});
  ASSERT_TRUE(pump_until([&] {
    primary.collect();
    return primary.result().out.find("listening") != std::string::npos || primary.finished();
  })) << primary.result().err;
  const long idle = peak_memory_kib(primary.pid());
  ASSERT_GT(idle, 0);
  for (std::uint32_t announced : {1u << 20, 64u << 10}) {
    SCOPED_TRACE(announced);
    PeerFlood flood(path_, 200, announced, announced - 1);
    EXPECT_GT(flood.connected(), 16u);
    const long peak = peak_memory_kib(primary.pid());
    EXPECT_LT(peak - idle, 32 * 1024) << "the instance held the peers' bytes: " << peak - idle
                                      << " KiB over its idle " << idle << " KiB";
  }
  auto launch = run(launch_args({"after"}));
  EXPECT_EQ(launch.out, "secondary\n") << launch.err;
  primary.stop();
}

// One hand-over with thousands of arguments once gave as many sign-in events and one enormous
// console line.
TEST_F(SingleInstanceTest, AHandOverOverItsBoundsIsDroppedWithoutACall) {
  become_primary();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {"30000 sign-in links", std::vector<std::string>(30000, "tavelo://auth/callback?c=1")},
      {"65 short arguments", std::vector<std::string>(64, "x")},  // with the program path
      {"one argument of 70 KiB", {std::string(70 * 1024, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> raw{helper_, "raw", path_, "-"};
    raw.insert(raw.end(), c.args.begin(), c.args.end());
    auto r = run(raw);
    EXPECT_EQ(r.out, "refused\n") << r.err;
    // A real launch says why it could not hand over, and the instance hears nothing of it.
    auto real = run(launch_args(c.args));
    EXPECT_EQ(real.exit_code, 2);
    EXPECT_THAT(real.err, ::testing::AnyOf(HasSubstr("arguments and at most 64"),
                                           HasSubstr("too long to hand over")));
  }
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(launches_.empty()) << launches_.size() << " launches, the first with "
                                 << launches_.front().argv.size() << " arguments";

  // At the bounds a launch is still taken.
  auto at_bounds = run(launch_args(std::vector<std::string>(63, "y")));
  EXPECT_EQ(at_bounds.exit_code, 0) << at_bounds.err;
  ASSERT_TRUE(pump_until([&] { return launches_.size() == 1; }));
  EXPECT_EQ(launches_[0].argv.size(), 64u);
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  REQUIRE_ROOT();
  become_primary();
  // With mode 0600 the file system already keeps the other user out.
  auto blocked = run(as_nobody(launch_args({"tavelo://auth/callback?code=1"})));
  EXPECT_NE(blocked.exit_code, 0);
  EXPECT_THAT(blocked.err, HasSubstr("Permission denied"));

  // Even when the socket file is opened up, the peer's user is checked.
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  auto refused = run(as_nobody({helper_, "raw", path_, "-", "tavelo://auth/callback?code=1"}));
  EXPECT_EQ(refused.out, "refused\n") << refused.err;
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(launches_.empty());

  auto accepted = run({helper_, "raw", path_, "-", "mine"});
  EXPECT_EQ(accepted.out, "accepted\n") << accepted.err;
  ASSERT_TRUE(pump_until([&] { return launches_.size() == 1; }));
  EXPECT_EQ(launches_[0].argv.back(), "mine");
}

TEST_F(SingleInstanceTest, ALaunchIsNotHandedToAnInstanceOfAnotherUser) {
  REQUIRE_ROOT();
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  Child other(as_nobody({helper_, "serve", path_, "666"}));
  ASSERT_TRUE(pump_until([&] {
    other.collect();
    return other.result().out.find("listening") != std::string::npos || !other.result().err.empty();
  })) << "the other user's instance did not start";
  ASSERT_EQ(other.result().err, "");

  auto acquired =
      SingleInstance::acquire(path_, {"/usr/bin/tavelo", "tavelo://auth/callback?code=1"}, "/", {});
  ASSERT_FALSE(acquired.has_value());
  EXPECT_THAT(acquired.error(), HasSubstr("another user"));
  auto ended = other.stop();
  EXPECT_EQ(ended.out, "listening\n") << "the other user's instance got a launch";
}

TEST_F(SingleInstanceTest, ALockHeldForTooLongEndsTheLaunchWithAnError) {
  // A launch that hangs while deciding (stopped in a debugger, say) must not stall every later
  // launch for ever.
  const std::string lock_path = path_ + ".lock";
  int held = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto r = run(launch_args({"x"}), {}, std::nullopt);
  close(held);
  EXPECT_FALSE(r.timed_out) << "the launch waited for the lock without a bound";
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, HasSubstr(lock_path));
  EXPECT_EQ(r.out, "");
}

// The program's own socket path for an identifier of this test, so that the program's real
// socket is never touched: in $XDG_RUNTIME_DIR, or in a folder of the user's cache folder (one of
// this test for each user).
class UserSocketTest : public SingleInstanceTest {
 protected:
  void SetUp() override {
    SingleInstanceTest::SetUp();
    static int counter = 0;
    std::string id = fmt::format("test.si-{}-{}", getpid(), counter++);
    identifier_ = "id:" + id;
    file_id_ = id;
    std::replace(file_id_.begin(), file_id_.end(), '.', '_');
    std::replace(file_id_.begin(), file_id_.end(), '-', '_');
  }
  void TearDown() override {
    std::error_code ignored;
    for (uid_t uid : {geteuid(), 65534u}) fs::remove_all(shared_folder_of(uid), ignored);
    SingleInstanceTest::TearDown();
  }
  // The user's cache folder in this test, as $XDG_CACHE_HOME names it.
  std::string cache_of(uid_t uid) const { return (dir_ / fmt::format("cache-{}", uid)).string(); }
  std::string folder_of(uid_t uid) const { return cache_of(uid) + "/" + file_id_; }
  // The name in the folder that every user shares, which anyone could make first.
  std::string shared_folder_of(uid_t uid) const { return fmt::format("/tmp/{}-{}", file_id_, uid); }
  // Without a runtime folder (an empty XDG_RUNTIME_DIR counts as unset), with the user's cache
  // folder of this test.
  std::vector<std::string> no_runtime_dir(uid_t uid) const {
    return {"XDG_RUNTIME_DIR=", "XDG_CACHE_HOME=" + cache_of(uid)};
  }
  // Another user cannot make a folder in this test's own; the cache folder is theirs already.
  void give_cache_to(uid_t uid) const {
    fs::create_directory(cache_of(uid));
    ASSERT_EQ(chown(cache_of(uid).c_str(), uid, uid), 0);
    fs::permissions(cache_of(uid), fs::perms::owner_all);
  }
  std::string socket_in(const std::string& folder) const {
    return fmt::format("{}/{}_si.sock", folder, file_id_);
  }
  std::vector<std::string> own(std::string mode, std::vector<std::string> rest = {}) const {
    std::vector<std::string> args{helper_, std::move(mode), identifier_};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  static bool wait_for_line(Child& child, std::string_view line) {
    return pump_until([&] {
             child.collect();
             return child.result().out.find(line) != std::string::npos || child.finished();
           }) &&
           child.result().out.find(line) != std::string::npos;
  }

  std::string identifier_;
  std::string file_id_;
};

void expect_private_folder(const std::string& folder, uid_t owner) {
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
  EXPECT_EQ(st.st_uid, owner) << folder;
  EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
}

TEST_F(UserSocketTest, TwoUsersStartedOneAfterTheOtherEachGetTheirOwnInstance) {
  REQUIRE_ROOT();
  give_cache_to(65534);
  Child mine(own("serve", {"600"}), no_runtime_dir(0));
  ASSERT_TRUE(wait_for_line(mine, "listening")) << mine.result().err;
  Child theirs(as_nobody(own("serve", {"600"})), no_runtime_dir(65534));
  ASSERT_TRUE(wait_for_line(theirs, "listening")) << theirs.result().err;

  expect_private_folder(folder_of(0), 0);
  expect_private_folder(folder_of(65534), 65534);
  struct stat st {};
  ASSERT_EQ(lstat(socket_in(folder_of(65534)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Each user's later launch reaches that user's own instance.
  auto second_mine = run(own("launch", {"from-root"}), no_runtime_dir(0));
  EXPECT_EQ(second_mine.out, "secondary\n") << second_mine.err;
  auto second_theirs = run(as_nobody(own("launch", {"from-nobody"})), no_runtime_dir(65534));
  EXPECT_EQ(second_theirs.out, "secondary\n") << second_theirs.err;
  ASSERT_TRUE(wait_for_line(mine, "from-root"));
  ASSERT_TRUE(wait_for_line(theirs, "from-nobody"));
  auto mine_ended = mine.stop();
  auto theirs_ended = theirs.stop();
  EXPECT_THAT(mine_ended.out, ::testing::Not(HasSubstr("from-nobody")));
  EXPECT_THAT(theirs_ended.out, ::testing::Not(HasSubstr("from-root")));
  EXPECT_FALSE(fs::exists(socket_in(folder_of(0))));
  EXPECT_FALSE(fs::exists(socket_in(folder_of(65534))));
}

TEST_F(UserSocketTest, TwoUsersStartedAtOnceEachGetOneInstanceThatGetsTheirOtherLaunches) {
  REQUIRE_ROOT();
  give_cache_to(65534);
  constexpr int kPerUser = 4;
  const std::string go = (dir_ / "go").string();
  std::vector<std::unique_ptr<Child>> root_launches, nobody_launches;
  for (int i = 0; i < kPerUser; ++i) {
    root_launches.push_back(
        std::make_unique<Child>(own("race", {go, fmt::format("root-{}", i)}), no_runtime_dir(0)));
    nobody_launches.push_back(std::make_unique<Child>(
        as_nobody(own("race", {go, fmt::format("nobody-{}", i)})), no_runtime_dir(65534)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ofstream(go).put('\n');

  for (auto* launches : {&root_launches, &nobody_launches}) {
    SCOPED_TRACE(launches == &root_launches ? "root" : "nobody");
    Child* primary = nullptr;
    int secondaries = 0;
    for (auto& c : *launches) {
      ASSERT_TRUE(pump_until([&] {
        c->collect();
        return c->result().out.find("ary\n") != std::string::npos || c->finished();
      })) << "a launch did not decide";
      if (c->result().out.starts_with("primary")) {
        EXPECT_EQ(primary, nullptr) << "two running instances of one user";
        primary = c.get();
      } else {
        auto r = c->wait();
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "secondary\n") << r.err;
        ++secondaries;
      }
    }
    ASSERT_NE(primary, nullptr) << "no running instance";
    EXPECT_EQ(secondaries, kPerUser - 1);
    auto ended = primary->stop();
    const std::string user = launches == &root_launches ? "root-" : "nobody-";
    const std::string other = launches == &root_launches ? "nobody-" : "root-";
    std::size_t got = 0;
    for (std::size_t at = ended.out.find(" " + user); at != std::string::npos;
         at = ended.out.find(" " + user, at + 1))
      ++got;
    EXPECT_EQ(got, static_cast<std::size_t>(kPerUser - 1)) << ended.out;
    EXPECT_THAT(ended.out, ::testing::Not(HasSubstr(other)));
  }
}

TEST_F(UserSocketTest, AFolderForTheSocketThatIsNotTheUsersOwnIsRefusedAndLeftAlone) {
  REQUIRE_ROOT();
  fs::create_directory(cache_of(0));
  fs::permissions(cache_of(0), fs::perms::owner_all);
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> prepare;
  };
  const std::vector<Case> cases = {
      {"made by another user",
       [](const std::string& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
       }},
      {"open to others",
       [](const std::string& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         ASSERT_EQ(chmod(f.c_str(), 0777), 0);
       }},
      {"a link to another folder",
       [this](const std::string& f) {
         fs::create_directory(dir_ / "elsewhere");
         fs::permissions(dir_ / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(dir_ / "elsewhere", f);
       }},
      {"not a folder", [](const std::string& f) { std::ofstream(f).put('x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = folder_of(0);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    c.prepare(folder);
    struct stat before {};
    ASSERT_EQ(lstat(folder.c_str(), &before), 0);
    auto r = run(own("launch"), no_runtime_dir(0));
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_THAT(r.err, HasSubstr(folder));
    struct stat after {};
    ASSERT_EQ(lstat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / (file_id_ + "_si.sock")));
    fs::remove_all(folder, ignored);
  }
}

// Anyone may make a folder in /tmp. When the socket's folder was there, another user who made
// its name first kept the program from starting.
TEST_F(UserSocketTest, AFolderSquattedUnderTmpByAnotherUserDoesNotKeepTheUserFromStarting) {
  REQUIRE_ROOT();
  const std::string squatted = shared_folder_of(geteuid());
  ASSERT_EQ(mkdir(squatted.c_str(), 0700), 0);
  ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);

  Child mine(own("serve", {"600"}), no_runtime_dir(geteuid()));
  ASSERT_TRUE(wait_for_line(mine, "listening")) << mine.result().err;
  expect_private_folder(cache_of(geteuid()), geteuid());  // made when missing
  expect_private_folder(folder_of(geteuid()), geteuid());
  struct stat st {};
  ASSERT_EQ(lstat(socket_in(folder_of(geteuid())).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  auto second = run(own("launch", {"past-the-squatter"}), no_runtime_dir(geteuid()));
  EXPECT_EQ(second.out, "secondary\n") << second.err;
  ASSERT_TRUE(wait_for_line(mine, "past-the-squatter"));
  mine.stop();
  // The other user's folder is left as it was, and empty.
  struct stat after {};
  ASSERT_EQ(lstat(squatted.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_TRUE(fs::is_empty(squatted));
}

TEST_F(UserSocketTest, WithoutARuntimeFolderTheSocketIsInTheUsersCacheFolder) {
  const fs::path home = dir_ / "home";
  fs::create_directory(home);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    fs::path cache;
  };
  const std::vector<Case> cases{
      {"XDG_CACHE_HOME",
       {"XDG_CACHE_HOME=" + cache_of(geteuid()), "HOME=" + home.string()},
       cache_of(geteuid())},
      {"no XDG_CACHE_HOME", {"XDG_CACHE_HOME=", "HOME=" + home.string()}, home / ".cache"},
      {"a relative XDG_CACHE_HOME",
       {"XDG_CACHE_HOME=relative", "HOME=" + home.string()},
       home / ".cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = c.env;
    env.push_back("XDG_RUNTIME_DIR=");
    Child mine(own("serve", {"600"}), env, dir_.string());
    ASSERT_TRUE(wait_for_line(mine, "listening")) << mine.result().err;
    const fs::path folder = c.cache / file_id_;
    expect_private_folder(folder.string(), geteuid());
    struct stat st {};
    EXPECT_EQ(lstat(socket_in(folder.string()).c_str(), &st), 0);
    EXPECT_FALSE(fs::exists(shared_folder_of(geteuid())));
    mine.stop();
    std::error_code ignored;
    fs::remove_all(c.cache, ignored);
  }
  EXPECT_FALSE(fs::exists(dir_ / "relative"));
}

TEST_F(UserSocketTest, ACacheFolderThatOthersCanWriteToIsRefused) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    uid_t owner;
    fs::perms perms;
  };
  const std::vector<Case> cases{
      {"another user's", 65534, fs::perms::owner_all},
      {"writable by everyone", 0, fs::perms::all},
      {"writable by its group", 0, fs::perms::owner_all | fs::perms::group_all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cache = cache_of(0);
    fs::create_directory(cache);
    fs::permissions(cache, c.perms);
    ASSERT_EQ(chown(cache.c_str(), c.owner, c.owner), 0);
    auto r = run(own("launch"), no_runtime_dir(0));
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_THAT(r.err, HasSubstr(cache));
    EXPECT_FALSE(fs::exists(folder_of(0)));
    fs::remove_all(cache);
  }
}

TEST_F(UserSocketTest, TheSocketLivesInTheRuntimeDirectoryWhenThereIsOne) {
  const fs::path runtime = dir_ / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  Child mine(own("serve", {"600"}), {"XDG_RUNTIME_DIR=" + runtime.string()});
  ASSERT_TRUE(wait_for_line(mine, "listening")) << mine.result().err;
  struct stat st {};
  ASSERT_EQ(lstat(socket_in(runtime.string()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_FALSE(fs::exists(folder_of(geteuid())));
  EXPECT_FALSE(fs::exists(shared_folder_of(geteuid())));
  auto second = run(own("launch", {"again"}), {"XDG_RUNTIME_DIR=" + runtime.string()});
  EXPECT_EQ(second.out, "secondary\n") << second.err;
  ASSERT_TRUE(wait_for_line(mine, "again"));
  mine.stop();
}

}  // namespace
}  // namespace tavelo::shell

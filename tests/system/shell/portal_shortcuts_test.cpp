// The global shortcuts through the portal's GlobalShortcuts interface, against the portal's
// stand-in on a private session bus that the test starts (no service folders, so nothing else
// answers for the portal).
#include "shell/linux/portal_shortcuts.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.hpp"

namespace tavelo::shell {
namespace {

namespace fs = std::filesystem;

bool pump_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

// A child with a pipe to its standard input and one from its standard output.
struct Process {
  GPid pid = 0;
  int in = -1, out = -1;
  Process(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, args.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, &pid, &in, &out, nullptr, &error)) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
      g_error_free(error);
    }
  }
  ~Process() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  std::string line() {
    std::string text;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  void say(const std::string& command) {
    const std::string text = command + "\n";
    ASSERT_EQ(write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(line(), "done");
  }
};

class PortalShortcutsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/tavelo-shortcuts.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const fs::path bus = dir_ / "bus";
    testing::write_private_bus_config(dir_ / "bus.conf", bus);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.string()).c_str(), 1);
    bus_ = new Process({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                        "--nopidfile"});
    for (int i = 0; i < 200 && !fs::exists(bus); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static void TearDownTestSuite() {
    delete bus_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The stand-in, with or without the interface, and combinations the desktop will not bind.
  std::unique_ptr<Process> portal(bool shortcuts, std::vector<std::string> taken = {},
                                  std::string answer = "grant",
                                  std::vector<std::string> more = {}) {
    log_ = dir_ /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
    std::vector<std::string> argv{
        "/usr/bin/python3",  // Debian's python3-gi
        TAVELO_PORTAL_STANDIN, "--node", "0", "--state", (dir_ / "state.json").string(), "--log",
        log_.string()};
    if (shortcuts) argv.push_back("--global-shortcuts");
    argv.push_back("--shortcuts-answer");
    argv.push_back(answer);
    for (auto& t : taken) {
      argv.push_back("--taken");
      argv.push_back(t);
    }
    argv.insert(argv.end(), more.begin(), more.end());
    auto p = std::make_unique<Process>(argv);
    EXPECT_EQ(p->line(), "ready");
    return p;
  }

  std::vector<nlohmann::json> calls(const std::string& name) const {
    std::vector<nlohmann::json> found;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["call"] == name) found.push_back(entry);
    }
    return found;
  }

  static inline fs::path dir_;
  static inline Process* bus_ = nullptr;
  fs::path log_;
};

struct Presses {
  std::vector<std::pair<std::string, KeyState>> seen;
  PortalShortcuts::Handler handler(std::string name) {
    return [this, name](KeyState state) { seen.emplace_back(name, state); };
  }
};

// The nine combinations with their descriptions, as start-up registers them.
std::vector<PortalShortcuts::Shortcut> nine(Presses& presses) {
  const std::pair<const char*, const char*> rows[] = {
      {"Enter", "Screen Assist"}, {"KeyB", "Toggle Visibility"}, {"KeyR", "Clear Session"},
      {"ArrowLeft", "Move Left"}, {"ArrowRight", "Move Right"},  {"ArrowUp", "Move Up"},
      {"ArrowDown", "Move Down"}, {"KeyS", "Suggest Response"},  {"KeyT", "Toggle Transcript"}};
  std::vector<PortalShortcuts::Shortcut> list;
  for (auto [code, description] : rows) {
    list.push_back({code, description, presses.handler(code)});
  }
  return list;
}

TEST(PortalTrigger, NamesTheKeysAsThePortalWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"Enter", "CTRL+Return"},     {"KeyB", "CTRL+b"},     {"ArrowLeft", "CTRL+Left"},
      {"ArrowRight", "CTRL+Right"}, {"ArrowUp", "CTRL+Up"}, {"ArrowDown", "CTRL+Down"},
      {"Digit1", "CTRL+1"},         {"KeyZ", "CTRL+z"}};
  for (auto [code, trigger] : cases) EXPECT_EQ(portal_trigger(code), trigger) << code;
  for (const char* code : {"Keyb", "Key", "KeyAB", "Digitx", "F13", ""}) {
    EXPECT_EQ(portal_trigger(code), std::nullopt) << code;
  }
}

TEST_F(PortalShortcutsTest, VersionOnlyWhereThePortalOffersTheInterface) {
  EXPECT_EQ(PortalShortcuts::version(), std::nullopt);  // no portal at all
  {
    auto p = portal(false);  // a portal of ScreenCast alone, as Debian 12's 1.16 has none
    EXPECT_EQ(PortalShortcuts::version(), std::nullopt);
  }
  auto p = portal(true);
  EXPECT_EQ(PortalShortcuts::version(), 1u);
}

TEST_F(PortalShortcutsTest, NineCombinationsBoundOnceWithTheirDescriptions) {
  auto p = portal(true);
  Presses presses;
  std::vector<Result<void>> outcomes;
  auto bound = PortalShortcuts::bind(nine(presses), outcomes);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  ASSERT_EQ(outcomes.size(), 9u);
  for (auto& o : outcomes) EXPECT_TRUE(o.has_value()) << o.error();
  auto bind = calls("BindShortcuts");
  ASSERT_EQ(bind.size(), 1u);
  ASSERT_EQ(bind[0]["shortcuts"].size(), 9u);
  EXPECT_EQ(bind[0]["shortcuts"][0], (nlohmann::json{{"id", "Enter"},
                                                     {"description", "Screen Assist"},
                                                     {"preferred_trigger", "CTRL+Return"}}));
  EXPECT_EQ(bind[0]["shortcuts"][3]["preferred_trigger"], "CTRL+Left");
  EXPECT_EQ(bind[0]["shortcuts"][8]["description"], "Toggle Transcript");
}

TEST_F(PortalShortcutsTest, OnePressHoweverLongHeldThenItsRelease) {
  auto p = portal(true);
  Presses presses;
  std::vector<Result<void>> outcomes;
  auto bound = PortalShortcuts::bind(nine(presses), outcomes);
  ASSERT_TRUE(bound.has_value()) << bound.error();

  p->say("press KeyR");
  p->say("press KeyR");  // a desktop repeating while held
  p->say("release KeyR");
  p->say("release KeyR");
  p->say("press ArrowRight");
  ASSERT_TRUE(pump_until([&] { return presses.seen.size() >= 3; }));
  // Whatever else was coming has arrived by now.
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  const std::vector<std::pair<std::string, KeyState>> want{
      {"KeyR", KeyState::Pressed}, {"KeyR", KeyState::Released}, {"ArrowRight", KeyState::Pressed}};
  EXPECT_EQ(presses.seen, want);
}

TEST_F(PortalShortcutsTest, CombinationTheDesktopKeepsForAnotherProgramFailsAlone) {
  auto p = portal(true, {"KeyS"});
  Presses presses;
  std::vector<Result<void>> outcomes;
  auto bound = PortalShortcuts::bind(nine(presses), outcomes);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  ASSERT_EQ(outcomes.size(), 9u);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (i == 7) {
      ASSERT_FALSE(outcomes[i].has_value());
      EXPECT_EQ(outcomes[i].error(), "the desktop did not bind the combination");
    } else {
      EXPECT_TRUE(outcomes[i].has_value()) << i;
    }
  }
  p->say("press KeyT");
  ASSERT_TRUE(pump_until([&] { return !presses.seen.empty(); }));
  EXPECT_EQ(presses.seen.front().first, "KeyT");
}

TEST_F(PortalShortcutsTest, KdeBackendBindsWhatCameInCreateSession) {
  // KDE Plasma 5.27's backend registers the shortcuts of CreateSession's options and answers
  // BindShortcuts with those alone; one of them may be held by another program.
  for (const std::vector<std::string>& taken :
       {std::vector<std::string>{}, std::vector<std::string>{"KeyS"}}) {
    SCOPED_TRACE(taken.empty() ? "none taken" : "KeyS taken");
    auto p = portal(true, taken, "grant", {"--kde"});
    Presses presses;
    std::vector<Result<void>> outcomes;
    auto bound = PortalShortcuts::bind(nine(presses), outcomes);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    ASSERT_EQ(outcomes.size(), 9u);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(outcomes[i].has_value(), taken.empty() || i != 7) << i;
    }
    auto create = calls("GlobalShortcuts.CreateSession");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0]["shortcuts_type"], "a(sa{sv})");
    auto bind = calls("BindShortcuts");
    ASSERT_EQ(bind.size(), 1u);
    EXPECT_EQ(create[0]["shortcuts"], bind[0]["shortcuts"]);
    EXPECT_EQ(create[0]["shortcuts"].size(), 9u);

    p->say("press KeyS");  // not bound where taken: no handler hears it
    p->say("press KeyT");
    ASSERT_TRUE(
        pump_until([&] { return !presses.seen.empty() && presses.seen.back().first == "KeyT"; }));
    EXPECT_EQ(presses.seen.size(), taken.empty() ? 2u : 1u);
    std::error_code ec;
    fs::remove(log_, ec);
  }
}

TEST_F(PortalShortcutsTest, PressesForgedByAnotherProgramOnTheBusDoNothing) {
  auto p = portal(true);
  Presses presses;
  std::vector<Result<void>> outcomes;
  auto bound = PortalShortcuts::bind(nine(presses), outcomes);
  ASSERT_TRUE(bound.has_value()) << bound.error();

  // The portal's own signals, sent from a connection that does not own the portal's name, to
  // this process and to the whole bus.
  p->say("forge press Enter");
  p->say("forge release Enter");
  p->say("forge press KeyR");
  p->say("press KeyT");  // the portal's: once it is seen, the forged ones have arrived before it
  ASSERT_TRUE(
      pump_until([&] { return !presses.seen.empty() && presses.seen.back().first == "KeyT"; }));
  const std::vector<std::pair<std::string, KeyState>> want{{"KeyT", KeyState::Pressed}};
  EXPECT_EQ(presses.seen, want);
  EXPECT_EQ(calls("Forged").size(), 3u);
}

TEST_F(PortalShortcutsTest, AnswerForgedByAnotherProgramIsNotTheDesktops) {
  // Another connection answers the binding first, with every combination bound; the desktop's
  // own answer is that the user closed its dialog.
  auto p = portal(true, {}, "cancel", {"--forge"});
  Presses presses;
  std::vector<Result<void>> outcomes;
  auto bound = PortalShortcuts::bind(nine(presses), outcomes);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "BindShortcuts was cancelled");
  EXPECT_EQ(calls("Forged").size(), 1u);  // the forged answer was sent, before the desktop's
}

TEST_F(PortalShortcutsTest, MissingPortalIsTheBindsError) {
  Presses presses;
  std::vector<Result<void>> outcomes;
  auto bound = PortalShortcuts::bind(nine(presses), outcomes);
  ASSERT_FALSE(bound.has_value());
  EXPECT_NE(bound.error().find("org.freedesktop.portal.Desktop"), std::string::npos)
      << bound.error();
}

// The nine as start-up hands them over, before any handler exists.
std::vector<ShortcutDescription> nine_descriptions() {
  Presses none;
  std::vector<ShortcutDescription> list;
  for (auto& s : nine(none)) list.push_back({s.code, s.description});
  return list;
}

TEST_F(PortalShortcutsTest, BoundOnceThenEachRegistrationAttachesItsHandler) {
  auto p = portal(true, {"KeyS"});
  auto set = portal_bound_shortcuts(nine_descriptions());
  EXPECT_TRUE(set->holds("KeyS"));
  EXPECT_FALSE(set->holds("KeyK"));
  EXPECT_FALSE(set->bound("KeyR"));
  ASSERT_FALSE(set->attach("KeyR", [](KeyState) {}).has_value());  // nothing bound yet
  ASSERT_TRUE(set->bind().has_value());
  // What the desktop left out is the shell's to grab on X.
  EXPECT_TRUE(set->bound("KeyR"));
  EXPECT_FALSE(set->bound("KeyS"));
  EXPECT_FALSE(set->bound("KeyK"));
  EXPECT_FALSE(set->bind().has_value());  // the desktop is asked once
  EXPECT_EQ(calls("BindShortcuts").size(), 1u);

  Presses presses;
  // A press before its registration has no handler to reach. A call to the portal after it
  // comes back behind its signals, which then wait on the main context.
  p->say("press KeyR");
  p->say("release KeyR");
  ASSERT_EQ(PortalShortcuts::version(), 1u);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(presses.seen.empty());
  ASSERT_TRUE(set->attach("KeyR", presses.handler("KeyR")).has_value());
  auto again = set->attach("KeyR", presses.handler("again"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Control+KeyR is already registered");
  auto taken = set->attach("KeyS", presses.handler("KeyS"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "the desktop did not bind the combination");
  EXPECT_FALSE(set->attach("KeyK", presses.handler("KeyK")).has_value());
  ASSERT_TRUE(set->attach("KeyT", presses.handler("KeyT")).has_value());

  p->say("press KeyS");
  p->say("press KeyR");
  p->say("press KeyR");
  p->say("release KeyR");
  p->say("press KeyT");  // the last: what came before it has arrived once it is seen
  ASSERT_TRUE(
      pump_until([&] { return !presses.seen.empty() && presses.seen.back().first == "KeyT"; }));
  const std::vector<std::pair<std::string, KeyState>> want{
      {"KeyR", KeyState::Pressed}, {"KeyR", KeyState::Released}, {"KeyT", KeyState::Pressed}};
  EXPECT_EQ(presses.seen, want);
}

TEST_F(PortalShortcutsTest, BoundSetFailsAsAWholeWhenTheDesktopRefuses) {
  for (const char* answer : {"refuse", "cancel"}) {
    auto p = portal(true, {}, answer);
    auto set = portal_bound_shortcuts(nine_descriptions());
    auto bound = set->bind();
    ASSERT_FALSE(bound.has_value()) << answer;
    EXPECT_EQ(bound.error(), std::string(answer) == "refuse" ? "BindShortcuts failed"
                                                             : "BindShortcuts was cancelled");
    EXPECT_FALSE(set->attach("KeyR", [](KeyState) {}).has_value());
  }
}

}  // namespace
}  // namespace tavelo::shell

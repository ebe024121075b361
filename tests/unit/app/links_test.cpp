#include "app/links.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "diag/console.hpp"
#include "fakes/fake_host.hpp"
#include "shell/linux/single_instance.hpp"

namespace tavelo::app {
namespace {

using shell::KeyState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeHost;

struct Line {
  diag::Stream stream;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << (l.stream == diag::Stream::Out ? "out: " : "err: ") << l.text;
}

Line out(std::string t) { return {diag::Stream::Out, std::move(t)}; }
Line err(std::string t) { return {diag::Stream::Err, std::move(t)}; }

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = diag::set_console_sink([this](diag::Stream s, std::string_view line) {
      lines.push_back({s, std::string(line)});
    });
  }
  void TearDown() override { diag::set_console_sink(previous_); }

  std::string console() const {
    std::string all;
    for (const auto& l : lines) all += l.text + "\n";
    return all;
  }

  std::vector<Line> lines;
  // Posted work waits for the test, which plays the main loop.
  FakeHost host{FakeHost::MainLoop::Held};

 private:
  diag::ConsoleSink previous_;
};

// A registration facility that records the codes and keeps the handlers, failing on demand.
struct FakeRegistrar {
  std::vector<std::string> codes;
  std::map<std::string, std::function<void(KeyState)>> handlers;
  std::map<std::string, std::string> failures;

  RegisterShortcut fn() {
    return [this](std::string_view code,
                  std::function<void(KeyState)> handler) -> shell::Result<void> {
      codes.emplace_back(code);
      if (auto it = failures.find(std::string(code)); it != failures.end()) {
        return std::unexpected(it->second);
      }
      handlers[std::string(code)] = std::move(handler);
      return {};
    };
  }
};

const std::vector<std::string> kRegistrationLines = {
    "[tavelo] Registered: Ctrl/Cmd+Enter (Screen Assist)",
    "[tavelo] Registered: Ctrl/Cmd+B (Toggle Visibility)",
    "[tavelo] Registered: Ctrl/Cmd+R (Clear Session)",
    "[tavelo] Registered: Ctrl/Cmd+Left (Move Left)",
    "[tavelo] Registered: Ctrl/Cmd+Right (Move Right)",
    "[tavelo] Registered: Ctrl/Cmd+Up (Move Up)",
    "[tavelo] Registered: Ctrl/Cmd+Down (Move Down)",
    "[tavelo] Registered: Ctrl/Cmd+S (Suggest Response)",
    "[tavelo] Registered: Ctrl/Cmd+T (Toggle Transcript)",
};

TEST_F(LinksTest, RegistersTheNineShortcutsInOrderWithTheirLines) {
  FakeRegistrar reg;
  register_shortcuts_with(reg.fn(), host);
  EXPECT_THAT(reg.codes, ElementsAre("Enter", "KeyB", "KeyR", "ArrowLeft", "ArrowRight", "ArrowUp",
                                     "ArrowDown", "KeyS", "KeyT"));
  std::vector<Line> expected;
  for (const auto& l : kRegistrationLines) expected.push_back(out(l));
  EXPECT_EQ(lines, expected);
  EXPECT_THAT(host.log(), IsEmpty());
}

TEST_F(LinksTest, TheDesktopGetsTheNineInOrderWithTheNamesOfTheirRegistrationLines) {
  FakeRegistrar reg;
  register_shortcuts_with(reg.fn(), host);
  const auto described = shortcut_descriptions();
  ASSERT_EQ(described.size(), reg.codes.size());
  for (std::size_t i = 0; i < described.size(); ++i) {
    EXPECT_EQ(described[i].code, reg.codes[i]);
    EXPECT_THAT(kRegistrationLines[i], ::testing::EndsWith("(" + described[i].description + ")"));
  }
}

TEST_F(LinksTest, AFailedRegistrationIsReportedAndTheNextOneStillRegisters) {
  FakeRegistrar reg;
  reg.failures["KeyS"] = "BadAccess (attempt to access private resource denied): taken";
  register_shortcuts_with(reg.fn(), host);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[6], out(kRegistrationLines[6]));
  EXPECT_EQ(lines[7],
            err("Failed to register Ctrl+S: BadAccess (attempt to access private resource "
                "denied): taken"));
  EXPECT_EQ(lines[8], out(kRegistrationLines[8]));
  EXPECT_EQ(reg.handlers.count("KeyT"), 1u);
  EXPECT_EQ(reg.handlers.count("KeyS"), 0u);
}

struct PressCase {
  std::string code;
  std::string line;
  std::string event;  // "name payload"
};

TEST_F(LinksTest, APressPrintsItsLineAndSendsItsEventAndAReleaseDoesNothing) {
  const std::vector<PressCase> cases = {
      {"Enter", "[tavelo] Screen assist hotkey triggered", "screen-assist-triggered null"},
      {"KeyB", "[tavelo] Toggle visibility (B) hotkey triggered", "toggle-visibility null"},
      {"KeyR", "[tavelo] Clear session hotkey triggered", "clear-session null"},
      {"ArrowLeft", "[tavelo] Move window left hotkey triggered", "move-window \"left\""},
      {"ArrowRight", "[tavelo] Move window right hotkey triggered", "move-window \"right\""},
      {"ArrowUp", "[tavelo] Move window up hotkey triggered", "move-window \"up\""},
      {"ArrowDown", "[tavelo] Move window down hotkey triggered", "move-window \"down\""},
      {"KeyS", "[tavelo] Suggest response hotkey triggered", "suggest-response-triggered null"},
      {"KeyT", "[tavelo] Toggle transcript sidebar hotkey triggered", "toggle-transcript null"},
  };
  FakeRegistrar reg;
  register_shortcuts_with(reg.fn(), host);
  host.add_window("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    lines.clear();
    host.clear_log();
    reg.handlers.at(c.code)(KeyState::Pressed);
    EXPECT_EQ(lines, std::vector<Line>{out(c.line)});
    EXPECT_EQ(host.emit_calls(), std::vector<std::string>{c.event});
    reg.handlers.at(c.code)(KeyState::Released);
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(host.log().size(), 1u);
  }
  EXPECT_EQ(host.posted_count(), 0u);
}

TEST_F(LinksTest, APressWithoutTheMainWindowPrintsItsLineAndSendsNothing) {
  FakeRegistrar reg;
  register_shortcuts_with(reg.fn(), host);
  host.add_window("other");
  lines.clear();
  reg.handlers.at("KeyR")(KeyState::Pressed);
  EXPECT_EQ(lines, std::vector<Line>{out("[tavelo] Clear session hotkey triggered")});
  EXPECT_THAT(host.log(), IsEmpty());
}

TEST_F(LinksTest, AFailedShortcutEventIsDroppedSilently) {
  FakeRegistrar reg;
  register_shortcuts_with(reg.fn(), host);
  host.add_window("main");
  host.fail_emits("no page");
  lines.clear();
  reg.handlers.at("KeyB")(KeyState::Pressed);
  EXPECT_EQ(lines, std::vector<Line>{out("[tavelo] Toggle visibility (B) hotkey triggered")});
  EXPECT_EQ(host.emit_calls(), std::vector<std::string>{"toggle-visibility null"});
}

TEST_F(LinksTest, PayloadsThatAreNotArraysOfUrlsAreIgnoredSilently) {
  host.add_window("main");
  for (std::string payload :
       {"", "not json", "{}", "\"tavelo://auth/callback?code=1\"", "null",
        "{\"0\":\"tavelo://auth/callback\"}", "[1]", "[\"tavelo://auth/callback\", 2]",
        "[\"no scheme at all\"]", "[\"/tmp/file\"]", "[\"1tavelo://auth/callback\"]"}) {
    SCOPED_TRACE(payload);
    on_deep_link(host, payload);
    EXPECT_THAT(lines, IsEmpty());
    EXPECT_THAT(host.log(), IsEmpty());
  }
}

TEST_F(LinksTest, TheReceivedListIsPrintedWithoutQueriesAndFragments) {
  on_deep_link(host, R"(["tavelo://auth/callback?code=SECRET&state=STATE",
                         "tavelo://settings#SECRETFRAG", "tavelo://auth/callback#x?y=SECRET"])");
  EXPECT_EQ(lines,
            std::vector<Line>{out("[tavelo] Deep link received: [\"tavelo://auth/callback\", "
                                  "\"tavelo://settings\", \"tavelo://auth/callback\"]")});
}

TEST_F(LinksTest, CallbackLinksAreForwardedInOrderAfterShowAndFocus) {
  host.add_window("main");
  on_deep_link(host, R"(["tavelo://auth/callback?code=A1&state=S1", "tavelo://other?code=X",
                         "tavelo://auth/callback?code=B2&state=S2"])");
  EXPECT_THAT(host.log(),
              ElementsAre("show main", "set_focus main",
                          "emit deep-link-auth \"tavelo://auth/callback?code=A1&state=S1\"",
                          "show main", "set_focus main",
                          "emit deep-link-auth \"tavelo://auth/callback?code=B2&state=S2\""));
  EXPECT_EQ(lines, (std::vector<Line>{
                       out("[tavelo] Deep link received: [\"tavelo://auth/callback\", "
                           "\"tavelo://other\", \"tavelo://auth/callback\"]"),
                       out("[tavelo] Emitted deep link auth event: tavelo://auth/callback"),
                       out("[tavelo] Emitted deep link auth event: tavelo://auth/callback"),
                   }));
  EXPECT_EQ(console().find("A1"), std::string::npos);
  EXPECT_EQ(console().find("S2"), std::string::npos);
}

TEST_F(LinksTest, OnlyTextsBeginningWithTheWholePrefixAreCallbackLinks) {
  struct Case {
    std::string link;
    bool callback;
  };
  const std::vector<Case> cases = {
      {"tavelo://auth/callback", true},
      {"tavelo://auth/callback?code=1", true},
      {"tavelo://auth/callbackextra", true},
      {"tavelo://auth/callbac", false},  // the prefix without its last character
      {"tavelo://auth/Callback?code=1", false},
      {"tavelo://auth/", false},
      {"xtavelo://auth/callback", false},
  };
  host.add_window("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(is_callback_link(c.link), c.callback);
    host.clear_log();
    on_deep_link(host, "[\"" + c.link + "\"]");
    if (c.callback) {
      EXPECT_THAT(host.log(), ElementsAre("show main", "set_focus main",
                                          "emit deep-link-auth \"" + c.link + "\""));
    } else {
      EXPECT_THAT(host.log(), IsEmpty()) << "the window came to the front for a non-callback link";
    }
  }
}

TEST_F(LinksTest, LinksAreReadInTheirNormalisedFormWithALowerCaseScheme) {
  host.add_window("main");
  on_deep_link(host, R"(["TAVELO://auth/callback?code=1"])");
  EXPECT_EQ(host.emit_calls(),
            std::vector<std::string>{"deep-link-auth \"tavelo://auth/callback?code=1\""});
}

TEST_F(LinksTest, AFailedAuthEventIsReportedAndShowOrFocusFailuresDoNotStopIt) {
  auto main = host.add_window("main");
  main->failures = {{"show", "show failed"}, {"set_focus", "focus failed"}};
  host.fail_emits("the page is gone");
  on_deep_link(host, R"(["tavelo://auth/callback?code=SECRET"])");
  EXPECT_EQ(host.emit_calls(),
            std::vector<std::string>{"deep-link-auth \"tavelo://auth/callback?code=SECRET\""});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], err("[tavelo] Failed to emit deep link event: the page is gone"));
}

TEST_F(LinksTest, ACallbackLinkWithoutTheMainWindowIsSkipped) {
  on_deep_link(host, R"(["tavelo://auth/callback?code=1"])");
  EXPECT_EQ(lines,
            std::vector<Line>{out("[tavelo] Deep link received: [\"tavelo://auth/callback\"]")});
  EXPECT_THAT(host.log(), IsEmpty());
}

TEST_F(LinksTest, ASecondLaunchPrintsItsArgumentsAndDoesTheWindowWorkOnTheMainThread) {
  host.add_window("main");
  on_second_instance(host,
                     {"/usr/bin/tavelo", "--flag", "tavelo://auth/callback?code=SECRET&state=S",
                      "tavelo://other?code=X"},
                     "/home/user");
  EXPECT_EQ(lines, std::vector<Line>{out(
                       "[tavelo] Single instance callback, argv: [\"/usr/bin/tavelo\", \"--flag\", "
                       "\"tavelo://auth/callback\", \"tavelo://other\"]")});
  // Nothing touches the window before the main thread runs the posted work.
  EXPECT_THAT(host.log(), IsEmpty());
  host.run_posted();
  EXPECT_THAT(host.log(),
              ElementsAre("show main", "set_focus main",
                          "emit deep-link-auth \"tavelo://auth/callback?code=SECRET&state=S\""));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            out("[tavelo] Forwarding deep link from second instance: tavelo://auth/callback"));
  EXPECT_EQ(console().find("SECRET"), std::string::npos);
}

TEST_F(LinksTest, ASecondLaunchWithoutArgumentsStillBringsTheWindowToTheFront) {
  auto main = host.add_window("main");
  // A failure of show does not keep focus from being tried.
  main->failures["show"] = "show failed";
  on_second_instance(host, {"/usr/bin/tavelo"}, "/");
  host.run_posted();
  EXPECT_THAT(host.log(), ElementsAre("show main", "set_focus main"));
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LinksTest, ASecondLaunchWithoutTheMainWindowOnlyPrintsItsArguments) {
  on_second_instance(host, {"/usr/bin/tavelo", "tavelo://auth/callback?code=1"}, "/");
  host.run_posted();
  EXPECT_THAT(host.log(), IsEmpty());
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(LinksTest, AFailedForwardFromASecondLaunchIsReported) {
  host.add_window("main");
  host.fail_emits("closed");
  on_second_instance(
      host, {"/usr/bin/tavelo", "tavelo://auth/callback?code=1", "tavelo://auth/callback?code=2"},
      "/");
  host.run_posted();
  EXPECT_EQ(host.emit_calls().size(), 2u) << "a failed send must not stop the later links";
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], err("[tavelo] Failed to emit deep link event: closed"));
  EXPECT_EQ(lines[4], err("[tavelo] Failed to emit deep link event: closed"));
}

TEST_F(LinksTest, ArgumentsThatAreNotUtf8DoNotBreakTheHandOver) {
  host.add_window("main");
  on_second_instance(host,
                     {"/usr/bin/tavelo", std::string("/tmp/\xff\xfe"),
                      std::string("tavelo://auth/callback?code=\xff")},
                     "/");
  host.run_posted();
  ASSERT_EQ(host.emit_calls().size(), 1u);
  EXPECT_TRUE(host.emit_calls()[0].starts_with("deep-link-auth \"tavelo://auth/callback?code="));
}

TEST(SocketName, IsTheIdentifierWithDotsAndDashesReplaced) {
  using shell::SingleInstance;
  EXPECT_EQ(SingleInstance::socket_name_for("com.tavelo.app"), "com_tavelo_app_si.sock");
  EXPECT_EQ(SingleInstance::socket_name_for("com.my-app.x"), "com_my_app_x_si.sock");
}

TEST(PrintableLink, DropsQueryAndFragmentOfLinks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tavelo://auth/callback?code=1&state=2", "tavelo://auth/callback"},
      {"tavelo://auth/callback#code=1", "tavelo://auth/callback"},
      {"tavelo://x#frag?q", "tavelo://x"},
      {"https://example.test/a?b", "https://example.test/a"},
      {"tavelo://auth/callback", "tavelo://auth/callback"},
      {"/usr/bin/tavelo", "/usr/bin/tavelo"},
      {"--flag=a?b", "--flag=a?b"},
      // A link of ours inside another argument still loses its query.
      {"--url=tavelo://auth/callback?code=1", "--url=tavelo://auth/callback"},
      {" TAVELO://auth/callback#code=1", " TAVELO://auth/callback"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable_link(in), want) << in;
}

}  // namespace
}  // namespace tavelo::app

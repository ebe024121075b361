// The settings, app-state and meeting commands, through the dispatcher as the page calls them.
#include "core/state.hpp"
#include "net/endpoints.hpp"
#include "support/capture.hpp"
#include "support/command_harness.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tavelo::app {
namespace {

// Starts the command harness in the constructor, so each test begins from a fresh start: default
// settings, BOOT connection and no meeting.
class StateCommands : public ::testing::Test, public testing::CommandHarness {
 protected:
  StateCommands() { start(); }

  // Arguments default to an empty JSON object, for commands that take none.
  shell::Answer invoke(const std::string& name, const std::string& args = "{}") {
    return call(name, args);
  }

  // Reads the meeting straight from the app state rather than through a command, so tests can
  // confirm that a refused command left it unchanged.
  MeetingState meeting() {
    return read_state([](const AppState& s) { return s.meeting; });
  }

  // The default settings exactly as get_settings serialises them, with gains printed as 1.0. The
  // backend URL is taken from net::default_backend_url, so the expectation follows whatever that
  // returns.
  std::string default_settings() const {
    return R"({"mic_enabled":true,"system_audio_enabled":true,"mic_gain":1.0,)"
           R"("system_audio_gain":1.0,"backend_url":")" +
           net::default_backend_url() + R"(","dev_direct_openai":false})";
  }
};

TEST_F(StateCommands, DefaultsRightAfterStart) {
  EXPECT_EQ(invoke("get_settings"), default_settings());
  EXPECT_EQ(invoke("get_app_state"),
            R"({"connection_state":"BOOT","meeting":{"is_active":false,"started_at":null,)"
            R"("transcript_length":0}})");
}

TEST_F(StateCommands, UpdateSettingsReplacesTheWholeRecord) {
  const std::string settings =
      R"({"mic_enabled":false,"system_audio_enabled":true,"mic_gain":0.1,)"
      R"("system_audio_gain":2.5,"backend_url":"http://127.0.0.1:9/","dev_direct_openai":true})";
  // A successful update answers the JSON null.
  EXPECT_EQ(invoke("update_settings", R"({"settings":)" + settings + "}"), "null");
  // 32-bit gains come back in their shortest form.
  EXPECT_EQ(invoke("get_settings"), settings);
}

// The array form maps its six elements onto the fields in declared order. In the object form the
// unknown "theme" key is ignored, and integer gains of 1 come back as 1.0.
TEST_F(StateCommands, UpdateSettingsTakesTheArrayFormAndDropsUndeclaredKeys) {
  EXPECT_EQ(invoke("update_settings",
                   R"({"settings":[true,false,1.5,0.5,"http://x",false]})"),
            "null");
  EXPECT_EQ(invoke("get_settings"),
            R"({"mic_enabled":true,"system_audio_enabled":false,"mic_gain":1.5,)"
            R"("system_audio_gain":0.5,"backend_url":"http://x","dev_direct_openai":false})");

  EXPECT_EQ(invoke("update_settings",
                   R"({"settings":{"mic_enabled":true,"system_audio_enabled":true,"mic_gain":1,)"
                   R"("system_audio_gain":1,"backend_url":"b","dev_direct_openai":false,)"
                   R"("theme":"dark"}})"),
            "null");
  EXPECT_EQ(invoke("get_settings"),
            R"({"mic_enabled":true,"system_audio_enabled":true,"mic_gain":1.0,)"
            R"("system_audio_gain":1.0,"backend_url":"b","dev_direct_openai":false})");
}

// One refused argument text and the exact error it must produce.
struct RefusedSettings {
  const char* args;
  const char* error;
};

class UpdateSettingsRefused : public StateCommands,
                              public ::testing::WithParamInterface<RefusedSettings> {};

// A refused update must leave the defaults in place, so a partial write before the error would
// fail here.
TEST_P(UpdateSettingsRefused, LeavesTheOldSettings) {
  auto answer = invoke("update_settings", GetParam().args);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), GetParam().error);
  EXPECT_EQ(invoke("get_settings"), default_settings());
}

// Covers a missing field, a duplicate key, a wrong type, a five-element array where six are
// needed, null, and a missing settings key. Each error carries the prefix naming both the argument
// and the command.
INSTANTIATE_TEST_SUITE_P(
    StateCommands, UpdateSettingsRefused,
    ::testing::Values(
        RefusedSettings{R"({"settings":{"mic_enabled":true,"system_audio_enabled":true,)"
                        R"("system_audio_gain":1,"backend_url":"b","dev_direct_openai":false}})",
                        "invalid args `settings` for command `update_settings`: missing field "
                        "`mic_gain`"},
        RefusedSettings{R"({"settings":{"mic_enabled":true,"mic_enabled":false,)"
                        R"("system_audio_enabled":true,"mic_gain":1,"system_audio_gain":1,)"
                        R"("backend_url":"b","dev_direct_openai":false}})",
                        "invalid args `settings` for command `update_settings`: duplicate field "
                        "`mic_enabled`"},
        RefusedSettings{R"({"settings":{"mic_enabled":"yes","system_audio_enabled":true,)"
                        R"("mic_gain":1,"system_audio_gain":1,"backend_url":"b",)"
                        R"("dev_direct_openai":false}})",
                        "invalid args `settings` for command `update_settings`: invalid type: "
                        "string \"yes\", expected a boolean"},
        RefusedSettings{R"({"settings":[true,true,1,1,"b"]})",
                        "invalid args `settings` for command `update_settings`: invalid length "
                        "5, expected struct AppSettings with 6 elements"},
        RefusedSettings{R"({"settings":null})",
                        "invalid args `settings` for command `update_settings`: invalid type: "
                        "null, expected struct AppSettings"},
        RefusedSettings{R"({})",
                        "invalid args `settings` for command `update_settings`: command "
                        "update_settings missing required key settings"}));

class StartMeetingRefused : public StateCommands,
                            public ::testing::WithParamInterface<ConnectionState> {};

// Every state other than OnlineReady refuses with the same message and leaves the meeting at its
// default.
TEST_P(StartMeetingRefused, OutsideOnlineReady) {
  set_connection(GetParam());
  auto answer = invoke("start_meeting");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Cannot start meeting: not online and ready");
  EXPECT_EQ(meeting(), MeetingState{});
}

INSTANTIATE_TEST_SUITE_P(StateCommands, StartMeetingRefused,
                         ::testing::Values(ConnectionState::Boot, ConnectionState::Connecting,
                                           ConnectionState::OfflineLocked));

TEST_F(StateCommands, StartingAnActiveMeetingRestartsItWithANewStartTime) {
  set_connection(ConnectionState::OnlineReady);
  ASSERT_EQ(invoke("start_meeting"), "null");
  auto first = meeting();
  ASSERT_TRUE(first.is_active);
  ASSERT_TRUE(first.started_at);
  // Matches a UTC time with an optional fraction of 3, 6 or 9 digits and the "+00:00" offset.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  EXPECT_TRUE(std::regex_match(*first.started_at, rfc3339)) << *first.started_at;

  // The pause gives the clock time to advance, so the two start times can differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(invoke("start_meeting"), "null");
  auto second = meeting();
  EXPECT_TRUE(second.is_active);
  EXPECT_NE(second.started_at, first.started_at);
  EXPECT_EQ(second.transcript_length, 0u);

  // The serialised snapshot must carry the same start time that meeting() read, with the
  // transcript length reset to 0.
  auto snapshot = invoke("get_app_state");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, R"({"connection_state":"ONLINE_READY","meeting":{"is_active":true,)"
                       R"("started_at":")" + *second.started_at + R"(","transcript_length":0}})");
}

// Stopping succeeds both with no meeting and after a started one, and each time it leaves the
// default MeetingState.
TEST_F(StateCommands, StopMeetingAlwaysSucceeds) {
  EXPECT_EQ(invoke("stop_meeting"), "null");
  EXPECT_EQ(meeting(), MeetingState{});
  set_connection(ConnectionState::OnlineReady);
  ASSERT_EQ(invoke("start_meeting"), "null");
  EXPECT_EQ(invoke("stop_meeting"), "null");
  EXPECT_EQ(meeting(), MeetingState{});
}

// None of these commands writes to the console, even on the success path.
TEST_F(StateCommands, NoLineIsPrinted) {
  testing::ConsoleCapture console;
  set_connection(ConnectionState::OnlineReady);
  invoke("get_settings");
  invoke("start_meeting");
  invoke("get_app_state");
  invoke("stop_meeting");
  EXPECT_EQ(console.all_text(), "");
}

}  // namespace
}  // namespace tavelo::app

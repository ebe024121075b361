// The four screen-capture commands as the page calls them, through the dispatcher, with fake
// monitors and encoder behind the slot.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "fake_screen.hpp"
#include "screen/screen_slot.hpp"
#include "support/command_harness.hpp"
#include "support/run.hpp"

namespace tavelo::app {
namespace {

using namespace std::chrono_literals;

// Fixture that joins a gtest fixture with the command harness; the fake screen always has two
// monitors, and each test picks through start whether the slot begins filled or empty.
class ScreenCommands : public ::testing::Test, public testing::CommandHarness {
 protected:
  ScreenCommands() {
    // The first monitor is 800x600 and the second 3024x1964; the periodic test later expects
    // 1918x1246, which keeps the second monitor's proportions (3024:1964 and 1918:1246 are both
    // about 1.54).
    screen.source->set_monitors(std::vector<fakes::FakeMonitorSpec>{
        {false, fakes::solid(800, 600, {1, 2, 3})}, {true, fakes::solid(3024, 1964, {4, 5, 6})}});
  }

  // A dispatcher whose slot holds a capture (as after start-up), or is empty.
  void start(bool filled) {
    // A filled slot gets a capture made with the default config, as start-up would make it; an
    // empty slot holds only the platform, so init_screen_capture has to create the capture itself.
    slot = filled ? create_screen_capture(audio::ScreenCaptureConfig{}, screen.platform())
                  : std::make_shared<ScreenCaptureSlot>(screen.platform());
    // The slot is handed to the harness before the dispatcher starts, so every command sent
    // afterwards can reach it.
    manage(slot);
    CommandHarness::start();
  }

  // The capture in the slot (none when empty).
  const audio::ScreenCapture* capture() {
    // The slot is read inside a task because its read is awaited; the tests compare the returned
    // pointers, so an unchanged pointer means the slot still holds the same capture object.
    return testing::run(runtime::global().executor(),
                        [this]() -> runtime::Task<const audio::ScreenCapture*> {
                          auto held = co_await slot->read();
                          // held is the read result, *held the optional inside the slot, and
                          // **held the capture itself; an empty optional gives nullptr.
                          co_return held->has_value() ? &**held : nullptr;
                        });
  }

  fakes::FakeScreen screen;
  std::shared_ptr<ScreenCaptureSlot> slot;
};

TEST_F(ScreenCommands, InitFillsAnEmptySlotOnce) {
  start(false);
  // A successful command with no return value answers with the JSON text null.
  EXPECT_EQ(answer("init_screen_capture"), "null");
  const audio::ScreenCapture* made = capture();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->config(), audio::ScreenCaptureConfig{});
  // A second init on the now filled slot answers the same way, but the identity check below and
  // the single console line show it neither replaced the capture nor printed again.
  EXPECT_EQ(answer("init_screen_capture"), "null");
  EXPECT_EQ(capture(), made) << "a present capture is kept";
  EXPECT_EQ(console.out(), std::vector<std::string>{"[tavelo] Screen capture initialized"});
}

TEST_F(ScreenCommands, InitWithACaptureFromStartUpChangesNothing) {
  start(true);
  const audio::ScreenCapture* before = capture();
  EXPECT_EQ(answer("init_screen_capture"), "null");
  EXPECT_EQ(capture(), before);
  // With a capture already present from start-up, init prints nothing at all, not even the
  // initialized line.
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(ScreenCommands, WithAnEmptySlot) {
  start(false);
  // Only start treats a missing capture as an error (the leading "!" marks an error answer); stop
  // and get_latest_screenshot quietly answer null.
  EXPECT_EQ(answer("start_periodic_capture"), "!Screen capture not initialized");
  EXPECT_EQ(answer("stop_periodic_capture"), "null");
  EXPECT_EQ(answer("get_latest_screenshot"), "null");
  EXPECT_TRUE(console.lines().empty());
  // Zero monitor listings proves none of the three commands reached the screen source when the
  // slot was empty.
  EXPECT_EQ(screen.source->listings(), 0);
}

TEST_F(ScreenCommands, PeriodicCaptureFillsTheLatestScreenshot) {
  start(true);
  EXPECT_EQ(answer("get_latest_screenshot"), "null") << "nothing captured yet";

  EXPECT_EQ(answer("start_periodic_capture"), "null");
  // The second start while the first is running answers null too; the capture_starts count checked
  // further down shows it launched no second task.
  EXPECT_EQ(answer("start_periodic_capture"), "null");
  // Waits until the fake source has made at least one capture, so the periodic task is known to be
  // running before its flag is checked.
  ASSERT_TRUE(screen.source->wait_for_captures(1));
  EXPECT_TRUE(capture()->periodic_running());

  // The capture is stored just after it is made: wait for the list to show it.
  std::string latest;
  // Polls for up to 20 s, because the periodic task stores the shot a little after the source
  // records the capture.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    latest = answer("get_latest_screenshot");
  } while (latest == "null" && std::chrono::steady_clock::now() < deadline);
  // The bytes the fake encoder is expected to produce for this capture; the command returns them
  // base64-encoded next to the image's size.
  const std::string jpeg = "JPEG 1918x1246 #1";
  const std::string base64 = audio::base64_encode({jpeg.begin(), jpeg.end()});
  std::smatch m;
  // regex_match has to cover the whole answer, so key order, the fixed width and height, and the
  // absence of extra fields are all checked; the two groups capture the base64 text and age_ms.
  ASSERT_TRUE(std::regex_match(
      latest, m,
      std::regex(R"re(\{"base64":"([^"]*)","width":1918,"height":1246,"age_ms":(\d+)\})re")))
      << latest;
  EXPECT_EQ(m[1].str(), base64);
  // The age only has to be below one minute, so a slow machine cannot make this check fail.
  EXPECT_LT(std::stoull(m[2].str()), 60'000u);

  EXPECT_EQ(answer("stop_periodic_capture"), "null");
  EXPECT_FALSE(capture()->periodic_running());
  // Two starts: one task (a single capture at once), and the line each time.
  EXPECT_EQ(screen.source->capture_starts().size(), 1u);
  // Each start prints its line, including the second one that started nothing, and the one stop
  // adds the third line.
  EXPECT_EQ(console.out(), (std::vector<std::string>{"[tavelo] Periodic screen capture started",
                                                     "[tavelo] Periodic screen capture started",
                                                     "[tavelo] Periodic screen capture stopped"}));
}

TEST_F(ScreenCommands, AgeCountsFromTheCaptureStart) {
  start(true);
  // capture_now is called directly instead of through a command, so the shot is stored together
  // with the time its capture began.
  auto shot = testing::run(capture()->capture_now());
  ASSERT_TRUE(shot) << shot.error().display();
  // After 300 ms asleep the reported age has to be at least 300, so age_ms has to count from when
  // the shot was taken, not from when the command is answered.
  std::this_thread::sleep_for(300ms);
  std::smatch m;
  const std::string latest = answer("get_latest_screenshot");
  // regex_search only needs the age field at the end of the answer; the other fields are covered
  // by the periodic test.
  ASSERT_TRUE(std::regex_search(latest, m, std::regex(R"re("age_ms":(\d+)\})re"))) << latest;
  EXPECT_GE(std::stoull(m[1].str()), 300u);
}

}  // namespace
}  // namespace tavelo::app

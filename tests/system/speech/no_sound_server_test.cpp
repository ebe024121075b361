// Live transcription when the sound server cannot be reached: the real system-audio capture (on
// PulseAudio's monitor) fails to start with the server's own sentence, and transcription goes on
// with the microphone. The microphone here is the fake audio layer: with no sound server, ALSA's
// default device (PulseAudio's plugin) would be gone too, and the point is what the system-audio
// failure leaves running.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "backend/fake_backend.hpp"
#include "capture/linux/platform_captures.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "fakes/audio_sources.hpp"
#include "fakes/fake_host.hpp"
#include "memory_store/memory_store.hpp"
#include "secrets/keychain.hpp"
#include "speech/capture_slots.hpp"
#include "speech/streamer_slots.hpp"
#include "support/env.hpp"
#include "support/run.hpp"
#include "support/speech_env.hpp"

namespace tavelo::transcription_test {
namespace {

TEST(NoSoundServer, SystemAudioFailsWithTheServersSentenceAndTheMicrophoneGoesOn) {
  // A socket path that nothing listens on, in a directory of this test's own.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavelo-no-pulse-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string server = "unix:" + (dir / "native").string();
  const testing::ScopedEnv pulse_server("PULSE_SERVER", server);

  auto& speech = speech_service();
  const std::size_t first = speech.connections();
  testing::ConsoleCapture console;
  auto store = std::make_shared<storage::MemoryStore>();
  storage::ScopedStore scoped(store);
  fakes::FakeBackend backend;
  backend.on("GET", "/api/stt/deepgram-key", fakes::Reply::json(200, R"({"apiKey":"k"})"));
  testing::FakeHost host;
  host.add_window();
  auto state = std::make_shared<app::SharedState>();
  testing::run(runtime::global().executor(), [&]() -> runtime::Task<void> {
    auto w = co_await state->write();
    w->settings.backend_url = backend.url();
  });

  // Creating the real system-audio capture touches no sound server.
  auto system = audio::create_platform_system_capture();
  ASSERT_TRUE(system.has_value()) << system.error().display();
  auto mic_host = testing::fake_microphone_host();
  app::SharedObjects objects;
  objects.manage(state);
  objects.manage(
      std::make_shared<app::MicCaptureSlot>(std::move(*audio::MicCapture::create(mic_host))));
  objects.manage(std::make_shared<app::SystemCaptureSlot>(std::move(*system)));
  objects.manage(std::make_shared<app::MicDeepgramStreamer>());
  objects.manage(std::make_shared<app::SystemDeepgramStreamer>());
  app::Dispatcher dispatcher(host, std::move(objects), app::command_table());

  ASSERT_EQ(host.invoke(dispatcher, "start_deepgram_streaming"), "null");
  const auto err = console.err();
  ASSERT_EQ(err.size(), 1u);
  const std::string prefix = "[tavelo] WARNING: System audio capture failed: Capture error: ";
  const std::string suffix = ". Continuing with MIC only.";
  ASSERT_TRUE(err[0].starts_with(prefix)) << err[0];
  ASSERT_TRUE(err[0].ends_with(suffix)) << err[0];
  const std::string reason =
      err[0].substr(prefix.size(), err[0].size() - prefix.size() - suffix.size());
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(wait_line(
      console, "[tavelo] Deepgram dual streaming started (MIC only, system audio unavailable)"));
  EXPECT_EQ(host.invoke(dispatcher, "is_deepgram_streaming"), "true");

  // The microphone still streams and its transcripts still reach the page.
  ASSERT_TRUE(speech.wait_for_connections(first + 2));
  auto stream = mic_host->device()->wait_for_playing_stream();
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->deliver(std::vector<std::int16_t>(320, 1234)));
  ASSERT_TRUE(eventually([&] { return !speech.messages(first).empty(); }));
  EXPECT_EQ(speech.messages(first)[0].data.size(), 640u);
  EXPECT_TRUE(speech.wait_for_close(first + 1));  // the system streamer was stopped
  speech.send_text(first, results_json("still here", "true", 0.5f));
  auto events = host.wait_for_events(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload,
            R"({"speaker":"you","text":"still here","is_final":true,"confidence":0.5})");

  ASSERT_EQ(host.invoke(dispatcher, "stop_deepgram_streaming"), "null");
  EXPECT_TRUE(wait_line(console, "[tavelo] MIC transcript forwarder ended"));
  EXPECT_TRUE(wait_line(console, "[tavelo] MIC audio feeder ended (total_samples_sent=320)"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavelo::transcription_test

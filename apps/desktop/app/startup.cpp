#include "app/startup.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/asking_user.hpp"
#include "app/command_table.hpp"
#include "app/links.hpp"
#include "app/setup.hpp"
#include "capture/linux/platform_captures.hpp"
#include "config/context.hpp"
#include "core/dispatch.hpp"
#include "core/state.hpp"
#include "diag/console.hpp"
#include "net/endpoints.hpp"
#include "runtime/runtime.hpp"
#include "screen/jpeg_encoder.hpp"
#include "screen/linux/portal_monitors.hpp"
#include "screen/linux/x11_monitors.hpp"
#include "screen/screen_slot.hpp"
#include "secrets/keychain.hpp"
#include "secrets/linux/secret_service.hpp"
#include "shell/linux/portal_shortcuts.hpp"
#include "shell/shell.hpp"
#include "speech/capture_slots.hpp"
#include "speech/streamer_slots.hpp"

namespace tavelo::app {

namespace {

constexpr int kFailureStatus = 101;
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr auto kExitStopWait = std::chrono::seconds(15);

[[noreturn]] void exit_now(int status) {
  // Nothing of the system's own runs at exit: the streams are flushed and the process ends.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The process's own arguments, program path first.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
config::AppContext build_context_on_thread() {
  struct Job {
    std::optional<std::expected<config::AppContext, std::string>> result;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          auto* job = static_cast<Job*>(data);
          try {
            job->result = config::build_app_context();
          } catch (const std::exception& e) {
            job->failure = e.what();
          } catch (...) {
            job->failure = "unknown failure";
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    diag::errf("unable to create thread with 8MiB stack: {}", std::strerror(rc));
    exit_now(kFailureStatus);
  }
  pthread_join(thread, nullptr);
  if (job.result && !job.result->has_value()) job.failure = job.result->error();
  if (!job.failure.empty() || !job.result) {
    diag::errf("the built-in application context failed during creation: {}", job.failure);
    exit_now(kFailureStatus);
  }
  return std::move(**job.result);
}

// A capture that cannot be created leaves its slot empty for the life of the process.
std::shared_ptr<MicCaptureSlot> create_mic_capture() {
  diag::out("[tavelo] Attempting to create mic capture...");
  auto capture = audio::create_platform_mic_capture();
  if (!capture) {
    diag::errf("[tavelo] ERROR: Failed to create mic capture: {}", capture.error());
    return std::make_shared<MicCaptureSlot>(std::nullopt);
  }
  diag::outf("[tavelo] Mic capture created successfully: {}", capture->device_name());
  return std::make_shared<MicCaptureSlot>(std::move(*capture));
}

std::shared_ptr<SystemCaptureSlot> create_system_capture() {
  diag::out("[tavelo] Attempting to create system audio capture...");
  auto capture = audio::create_platform_system_capture();
  if (!capture) {
    diag::errf("[tavelo] ERROR: Failed to create SCK system audio capture: {}", capture.error());
    return std::make_shared<SystemCaptureSlot>(std::nullopt);
  }
  diag::outf("[tavelo] SCK system audio capture created successfully: {}", capture->device_name());
  return std::make_shared<SystemCaptureSlot>(std::move(*capture));
}

// Where the session's portal binds global shortcuts itself, the nine combinations go through it:
// under Wayland the X grabs reach only X11 windows, so only a focused Tavelo. Elsewhere (no
// portal, or one without the interface, as Debian 12's 1.16) they are X key grabs.
std::unique_ptr<shell::BoundShortcuts> desktop_shortcuts() {
  const auto version = shell::PortalShortcuts::version();
  if (!version) return nullptr;
  diag::outf("[tavelo] The desktop portal offers GlobalShortcuts (version {})", *version);
  return shell::portal_bound_shortcuts(shortcut_descriptions());
}

// Runs the stop command on the runtime and waits for its answer, for a bounded time: a stop that
// hangs must not keep the process from ending.
void stop_streaming_at_exit(Dispatcher* dispatcher) {
  if (dispatcher == nullptr) return;
  auto answered = std::make_shared<std::promise<void>>();
  std::future<void> done = answered->get_future();
  shell::Call call{"stop_deepgram_streaming", "", nullptr,
                   [answered](shell::Answer) { answered->set_value(); }};
  if (!dispatcher->dispatch_command(std::move(call))) return;
  (void)done.wait_for(kExitStopWait);
}

}  // namespace

void run() {
  // An address override that would send a token in the clear stops the program before it
  // does anything: it is the user's own setting, and going on without it would hide the mistake.
  if (auto overrides = net::check_address_overrides(); !overrides) {
    diag::err(overrides.error());
    exit_now(kFailureStatus);
  }

  // The secrets live in the desktop's Secret Service.
  storage::set_password_store(std::make_shared<storage::SecretServiceStore>());

  // 1. The application state behind its lock.
  auto state = std::make_shared<SharedState>(AppState{});

  // 2. The screen-capture slot. A Wayland session's monitors are reached through the desktop's
  // portal (the window itself runs through XWayland, which shows only X11 windows); the restore
  // token goes to the application's configuration folder.
  // While the portal waits for the user, the window steps out of the layer above the others, so
  // the desktop's screen-sharing dialog is not hidden beneath it.
  auto above = std::make_shared<AboveUnlessAsking>();
  auto monitors = audio::wayland_session() ? audio::portal_monitor_source(
                                                 audio::portal_restore_token_file("com.tavelo.app"),
                                                 [above](bool waiting) { above->asking(waiting); })
                                           : audio::x11_monitor_source();
  auto screen_capture = create_screen_capture(
      audio::ScreenCaptureConfig{}, audio::ScreenPlatform{monitors, audio::jpeg_image_encoder()});

  // 3. The microphone-capture slot.
  auto mic_capture = create_mic_capture();

  // 4. The system-audio-capture slot.
  auto system_capture = create_system_capture();

  // 5. The two streamer slots.
  auto mic_streamer = std::make_shared<MicDeepgramStreamer>(create_deepgram_streamer());
  auto system_streamer = std::make_shared<SystemDeepgramStreamer>(create_deepgram_streamer());

  // 6. The shell's builder.
  shell::Options options;
  options.argv = process_arguments();
  options.cwd = working_directory();
  for (std::size_t i = 1; i < options.argv.size(); ++i) {
    if (options.argv[i] == "--automation") options.automation = true;
  }
  shell::Builder builder(options);

  // 7. The facilities, in this order.
  builder.register_opener()
      .register_global_shortcuts(desktop_shortcuts())
      .register_deep_links()
      .register_single_instance(
          [](shell::Host& host, std::vector<std::string> argv, std::string cwd) {
            // The second-launch callback belongs to the asynchronous runtime.
            boost::asio::post(runtime::global().executor(),
                              [&host, argv = std::move(argv), cwd = std::move(cwd)] {
                                on_second_instance(host, argv, cwd);
                              });
          });

  // 8. The shared objects, in their order, for the commands that declare them.
  SharedObjects objects;
  objects.manage(state);
  objects.manage(screen_capture);
  objects.manage(mic_capture);
  objects.manage(system_capture);
  objects.manage(mic_streamer);
  objects.manage(system_streamer);

  // 9. The command dispatcher (made once the shell's host exists, before any call can arrive).
  std::unique_ptr<Dispatcher> dispatcher;
  builder.on_command([&dispatcher](shell::Call call) {
    return dispatcher != nullptr && dispatcher->dispatch_command(std::move(call));
  });

  // 10. The setup step.
  builder.setup([](shell::App& app) { setup_app(app); });

  // When the loop ends, by the window or by a signal: the captures stop and the speech streams
  // end with their Close, as the page's own stop does, so the service sees a clean end.
  builder.on_exit([&dispatcher] { stop_streaming_at_exit(dispatcher.get()); });

  // 11. The built-in context.
  config::AppContext context = build_context_on_thread();

  // 12. The application and its loop.
  auto app = builder.build(std::move(context));
  if (!app) {
    diag::errf("error while running tavelo application: {}", app.error());
    exit_now(kFailureStatus);
  }
  dispatcher = std::make_unique<Dispatcher>(**app, std::move(objects), command_table());
  above->attach(app->get());
  auto status = (*app)->run();
  if (!status) {
    diag::errf("error while running tavelo application: {}", status.error());
    exit_now(kFailureStatus);
  }
  exit_now(*status);
}

}  // namespace tavelo::app

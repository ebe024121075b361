#pragma once
// The session's sound server kept busy for the audio benchmarks and the soak: silence played into
// the default sink (the system audio) and into the sink whose monitor is the default source (the
// room the microphone hears), as a meeting keeps its sinks playing. An idle null sink's monitor
// delivers only every few seconds; playing keeps it at a short latency. Header-only, for the
// programs under bench/audio.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Starts pacat playing silence into a sink; -1 when it cannot be started.
pid_t play_silence(const std::string& sink) {
  std::vector<std::string> args{
      "pacat", "--playback", "--raw", "--latency-msec=20", "--device=" + sink, "/dev/zero"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "pacat", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The sink whose monitor is the default source (the room the microphone hears), if any.
std::string microphone_sink() {
  std::string name;
  if (FILE* p = ::popen("pactl get-default-source 2>/dev/null", "r")) {
    char line[256];
    if (std::fgets(line, sizeof line, p)) name = line;
    ::pclose(p);
  }
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  const std::string suffix = ".monitor";
  if (name.size() <= suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return {};
  return name.substr(0, name.size() - suffix.size());
}

// Both players for the life of the object; they are ended by their process ids.
class SilencePlayers {
 public:
  SilencePlayers() {
    pids_.push_back(play_silence("@DEFAULT_SINK@"));
    if (const std::string mic_sink = microphone_sink(); !mic_sink.empty())
      pids_.push_back(play_silence(mic_sink));
  }
  ~SilencePlayers() {
    for (pid_t pid : pids_) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  SilencePlayers(const SilencePlayers&) = delete;
  SilencePlayers& operator=(const SilencePlayers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace

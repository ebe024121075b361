#pragma once
// What this process costs over a window of time, for the audio benchmarks: CPU time (user and
// system, all threads) and context switches (voluntary and involuntary), in total and per thread,
// and the lines that print them. Header-only, for the programs under bench/audio.

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench_audio {

// The machine's load average over the last minute, as /proc/loadavg gives it.
inline std::string load_1min() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first.empty() ? std::string("?") : first;
}

// One figure line: "figure: <what> = <value> <unit> (goal <op> <goal> <unit>, ratio r, met|MISSED;
// load l)". `op` is "<", "<=", ">=" or "=".
inline void figure(const std::string& what, double value, const std::string& unit,
                   const std::string& op, double goal, int decimals = 2) {
  bool met = false;
  if (op == "<") met = value < goal;
  if (op == "<=") met = value <= goal;
  if (op == ">=") met = value >= goal;
  if (op == "=") met = value == goal;
  const double ratio = goal == 0 ? 0 : value / goal;
  std::printf("figure: %s = %s %s (goal %s %s %s, ratio %.3f, %s; load %s)\n", what.c_str(),
              fmt::format("{:.{}f}", value, decimals).c_str(), unit.c_str(), op.c_str(),
              fmt::format("{:.{}f}", goal, decimals).c_str(), unit.c_str(), ratio,
              met ? "met" : "MISSED", load_1min().c_str());
  std::fflush(stdout);
}

struct ThreadUsage {
  std::string name;
  double cpu_seconds = 0;
  unsigned long long switches = 0;
  unsigned long long voluntary = 0;  // the thread waited; the rest were preemptions
};

// Every thread of this process now, by thread id.
inline std::map<int, ThreadUsage> thread_usage() {
  std::map<int, ThreadUsage> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const int tid = std::atoi(entry.path().filename().c_str());
    ThreadUsage usage;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "Name:") std::getline(fields >> std::ws, usage.name);
      unsigned long long n = 0;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        fields >> n;
        usage.switches += n;
        if (key == "voluntary_ctxt_switches:") usage.voluntary += n;
      }
    }
    // utime and stime are fields 14 and 15, after the parenthesised name.
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      usage.cpu_seconds = static_cast<double>(utime + stime) / tick;
    }
    out[tid] = usage;
  }
  return out;
}

// The whole process over a window: start() and stop() bracket it.
class UsageWindow {
 public:
  void start() {
    wall_start_ = std::chrono::steady_clock::now();
    rusage_start_ = process();
    threads_start_ = thread_usage();
  }
  void stop() {
    wall_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    const Totals end = process();
    cpu_ = end.cpu - rusage_start_.cpu;
    switches_ = end.switches - rusage_start_.switches;
    voluntary_ = end.voluntary - rusage_start_.voluntary;
    threads_end_ = thread_usage();
  }

  double wall_seconds() const { return wall_; }
  double cpu_seconds() const { return cpu_; }
  double cpu_percent() const { return 100.0 * cpu_ / wall_; }
  double switches_per_second() const { return static_cast<double>(switches_) / wall_; }
  // Those where a thread waited (the rest are preemptions, which a busy machine adds).
  double voluntary_per_second() const { return static_cast<double>(voluntary_) / wall_; }

  // The threads that switched most in the window, busiest first.
  std::string by_thread(std::size_t limit = 8) const {
    struct Row {
      int tid;
      std::string name;
      double cpu;
      unsigned long long switches;
      unsigned long long voluntary;
    };
    std::vector<Row> rows;
    for (const auto& [tid, end] : threads_end_) {
      ThreadUsage begin;
      if (auto it = threads_start_.find(tid); it != threads_start_.end()) begin = it->second;
      rows.push_back({tid, end.name, end.cpu_seconds - begin.cpu_seconds,
                      end.switches - begin.switches, end.voluntary - begin.voluntary});
    }
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return a.switches > b.switches; });
    std::string out;
    for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
      out +=
          fmt::format("{}{} {}: {:.0f}/s ({:.0f} waits) {:.2f}%", out.empty() ? "" : ", ",
                      rows[i].name, rows[i].tid, static_cast<double>(rows[i].switches) / wall_,
                      static_cast<double>(rows[i].voluntary) / wall_, 100.0 * rows[i].cpu / wall_);
    }
    return fmt::format("{} threads; {}", rows.size(), out);
  }

 private:
  struct Totals {
    double cpu = 0;
    long long switches = 0;
    long long voluntary = 0;
  };
  static Totals process() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Totals t;
    t.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    t.switches = usage.ru_nvcsw + usage.ru_nivcsw;
    t.voluntary = usage.ru_nvcsw;
    return t;
  }

  std::chrono::steady_clock::time_point wall_start_;
  Totals rusage_start_;
  std::map<int, ThreadUsage> threads_start_, threads_end_;
  double wall_ = 0;
  double cpu_ = 0;
  long long switches_ = 0;
  long long voluntary_ = 0;
};

}  // namespace bench_audio

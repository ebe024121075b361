// The screenshot pipeline (exact-size Lanczos3 resize, RGB, JPEG at quality 80, Base64) on
// synthetic desktop-like frames, beside Debian's Pillow doing the same on the same frames.
// Prints medians in milliseconds and the ratio ours / Pillow (lower is better), in elapsed time
// and in processor time; then where our time goes, step by step; and, when DISPLAY names an X
// server, what grabbing its primary monitor as RGBA costs (the step before the pipeline).
//
// Both sides start from the same RGBA frames in memory (loading them is not timed, nor is either
// process's start), give the same output size, and run one warm-up first. Pillow is timed in
// both orders of resize and alpha removal; the ratio is taken against its faster one.
//
// The goal is for two cores: the bench keeps itself to the first two it may run on (run it under
// taskset to choose them), unless given --all-cpus.
//
//   screen_bench [--runs N] [--rounds N] [--all-cpus] [--profile N]

#include <fmt/format.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screen/jpeg_encoder.hpp"
#include "screen/linux/x11_monitors.hpp"
#include "screen/screen.hpp"
// libjpeg-turbo's version, for the report.
#include <jpeglib.h>

namespace {

namespace audio = tavelo::audio;
using Clock = std::chrono::steady_clock;

// A frame that compresses like a desktop: a gradient, flat window areas, and rows of small dark
// marks standing in for text. The same seed gives the same frame.
audio::RgbaImage desktop_frame(std::uint32_t width, std::uint32_t height) {
  audio::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(40 + 80 * x / width);
      p[1] = static_cast<std::uint8_t>(60 + 60 * y / height);
      p[2] = static_cast<std::uint8_t>(120 + 40 * (x + y) / (width + height));
      p[3] = 255;
    }
  }
  // Windows with text.
  for (int w = 0; w < 6; ++w) {
    const std::uint32_t x0 = next() % (width * 2 / 3), y0 = next() % (height * 2 / 3);
    const std::uint32_t x1 = std::min(width, x0 + width / 3 + next() % (width / 4));
    const std::uint32_t y1 = std::min(height, y0 + height / 3 + next() % (height / 4));
    const std::uint8_t shade = static_cast<std::uint8_t>(225 + next() % 30);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const bool text_row = (y - y0) % 18 >= 4 && (y - y0) % 18 < 14;
      for (std::uint32_t x = x0; x < x1; ++x) {
        std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
        std::uint8_t v = shade;
        if (text_row && (x - x0) % 80 < 70 && next() % 3 == 0)
          v = static_cast<std::uint8_t>(next() % 90);
        p[0] = p[1] = p[2] = v;
      }
    }
  }
  return image;
}

struct Timing {
  double wall = 0;  // elapsed, ms
  double cpu = 0;   // processor time of the whole process (all its threads), ms
};

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Medians of `runs` runs after one warm-up .
Timing median(int runs, const std::function<void()>& work) {
  work();
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const double start_cpu = process_cpu_ms();
    work();
    cpu.push_back(process_cpu_ms() - start_cpu);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void fail(const std::string& what) {
  fmt::print(stderr, "screen_bench: {}\n", what);
  std::exit(1);
}

struct Frame {
  std::uint32_t width, height;
  audio::ImageSize out;
  audio::RgbaImage pixels;
  std::string file;
  std::string name() const { return fmt::format("{}x{}", width, height); }
  std::string out_name() const { return fmt::format("{}x{}", out.width, out.height); }
};

struct Ours {
  Timing pipeline, one_thread, resize, jpeg, base64;
  std::size_t bytes = 0;
};

struct Pillow {
  double resize_first = 0, rgb_first = 0, resize_first_cpu = 0, rgb_first_cpu = 0;
  std::size_t bytes = 0;
  double best() const { return std::min(resize_first, rgb_first); }
  double best_cpu() const { return resize_first <= rgb_first ? resize_first_cpu : rgb_first_cpu; }
  const char* best_order() const {
    return resize_first <= rgb_first ? "resize, RGB" : "RGB, resize";
  }
};

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// One line of the benchmarks' common form.
void figure(const std::string& what, double value, const char* unit, double goal) {
  const double ratio = value / goal;
  fmt::print("figure: {} = {:.3g} {} (goal <= {:.3g} {}, ratio {:.2f}, {}; load {:.2f})\n", what,
             value, unit, goal, unit, ratio, ratio <= 1.0 ? "met" : "MISSED", load_average());
}

// The X server in DISPLAY, as a screenshot meets it: grabbing its primary monitor as RGBA, and
// a whole screenshot (listing, grab, encoding, Base64) as the periodic capture takes one.
void time_x11_capture(int runs, std::uint32_t interval_secs) {
  if (std::getenv("DISPLAY") == nullptr) {
    fmt::print("X11 grab: skipped (no DISPLAY)\n");
    return;
  }
  auto source = audio::x11_monitor_source();
  std::uint32_t width = 0, height = 0;
  std::string failure;
  const Timing grab = median(runs, [&] {
    auto listed = source->monitors();
    if (!listed || listed->empty()) {
      failure = listed ? "no monitor" : listed.error();
      return;
    }
    audio::Monitor* chosen = listed->front().get();
    for (auto& m : *listed) {
      if (auto primary = m->is_primary(); primary && *primary) chosen = m.get();
    }
    auto image = chosen->capture_image();
    if (!image) {
      failure = image.error();
      return;
    }
    width = image->width;
    height = image->height;
  });
  if (!failure.empty()) {
    fmt::print("X11 grab: failed: {}\n", failure);
    return;
  }
  fmt::print("X11 grab of the primary monitor ({}x{}) as RGBA: {:.1f} ms ({:.1f} ms of processor)\n",
             width, height, grab.wall, grab.cpu);
  figure(fmt::format("X11 grab of a {}x{} monitor, elapsed", width, height), grab.wall, "ms", 5.0);

  const audio::ScreenCaptureConfig config;
  const audio::ScreenPlatform platform{source, audio::jpeg_image_encoder(), {}};
  const Timing shot = median(runs, [&] {
    auto taken = audio::capture_primary_monitor(config, platform);
    if (!taken) failure = taken.error().display();
  });
  if (!failure.empty()) {
    fmt::print("screenshot: failed: {}\n", failure);
    return;
  }
  fmt::print("one screenshot of it as the periodic capture takes it: {:.1f} ms, {:.1f} ms of "
             "processor over all threads\n",
             shot.wall, shot.cpu);
  // Its share of the idle program's processor budget: one screenshot per interval.
  const double share = shot.cpu / (interval_secs * 1000.0) * 100.0;
  figure(fmt::format("periodic capture of a {}x{} screen every {} s, processor", width, height,
                     interval_secs),
         share, "% of one core", 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  int rounds = 5;
  int profile = 0;  // --profile N: N pipelines of the first frame and nothing else, for perf
  bool all_cpus = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--all-cpus") all_cpus = true;
    if (i + 1 >= argc) continue;
    if (arg == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--profile") profile = std::max(1, std::atoi(argv[i + 1]));
  }
  // The goal is for two cores: given more, the first two that it may run on (Pillow's process
  // inherits them).
  if (cpu_set_t allowed; !all_cpus && sched_getaffinity(0, sizeof(allowed), &allowed) == 0 &&
                         CPU_COUNT(&allowed) > 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof(two), &two) != 0) std::perror("sched_setaffinity");
  }
  if (profile > 0) {
    const audio::RgbaImage frame = desktop_frame(3024, 1964);
    const audio::ImageSize out = audio::screenshot_size(3024, 1964, 1920);
    auto encoder = audio::jpeg_image_encoder();
    std::size_t bytes = 0;
    for (int i = 0; i < profile; ++i) {
      auto jpeg = encoder->encode_jpeg(frame, out.width, out.height, 80);
      if (!jpeg) fail(jpeg.error());
      bytes += audio::base64_encode(*jpeg).size();
    }
    fmt::print("{} pipelines, {} bytes of Base64\n", profile, bytes);
    return 0;
  }

  char dir_template[] = "/tmp/tavelo-screen-bench.XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }

  std::vector<Frame> frames;
  for (auto [w, h] : {std::pair{3024u, 1964u}, {2560u, 1440u}, {3840u, 2160u}}) {
    Frame f{w, h, audio::screenshot_size(w, h, 1920), desktop_frame(w, h),
            fmt::format("{}/{}x{}.rgba", dir, w, h)};
    std::ofstream(f.file, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.pixels.pixels.data()),
               static_cast<std::streamsize>(f.pixels.pixels.size()));
    frames.push_back(std::move(f));
  }

  cpu_set_t usable;
  const int threads = sched_getaffinity(0, sizeof(usable), &usable) == 0 ? CPU_COUNT(&usable) : 1;
  auto encoder = audio::jpeg_image_encoder();
  auto jpeg_of = [&](const audio::RgbaImage& image, audio::ImageSize size) {
    auto jpeg = encoder->encode_jpeg(image, size.width, size.height, 80);
    if (!jpeg) fail(fmt::format("encoding failed: {}", jpeg.error()));
    return std::move(*jpeg);
  };
  // What a screenshot does after the grab.
  auto pipeline = [&](const Frame& f) {
    return audio::base64_encode(jpeg_of(f.pixels, f.out)).size();
  };

  pipeline(frames.front());  // warms the caches and the allocator
  // Pillow on the same frames, in a process of its own; empty when it could not run.
  auto run_pillow = [&] {
    std::string command =
        fmt::format("'{}' '{}' {}", TAVELO_DEBIAN_PYTHON3, TAVELO_PILLOW_SCRIPT, runs);
    for (const auto& f : frames) {
      command +=
          fmt::format(" '{}' {} {} {} {}", f.file, f.width, f.height, f.out.width, f.out.height);
    }
    std::map<std::uint32_t, Pillow> out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream in(line);
        std::uint32_t w = 0, h = 0;
        Pillow p;
        if (in >> w >> h >> p.resize_first >> p.rgb_first >> p.resize_first_cpu >>
            p.rgb_first_cpu >> p.bytes) {
          out[w] = p;
        }
      }
      pclose(pipe);
    }
    return out;
  };

  // The whole pipeline beside Pillow in rounds, one side right after the other, so that a change
  // of the machine's load falls on both: the figure is the median of the rounds' ratios.
  std::map<std::uint32_t, std::vector<double>> ratios;
  std::map<std::uint32_t, std::vector<Timing>> our_rounds;
  std::map<std::uint32_t, std::vector<Pillow>> pillow_rounds;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& f : frames) our_rounds[f.width].push_back(median(runs, [&] { pipeline(f); }));
    for (const auto& [w, p] : run_pillow()) {
      pillow_rounds[w].push_back(p);
      ratios[w].push_back(our_rounds[w].back().wall / p.best());
    }
  }
  auto middle = [](auto values, auto key) {
    std::sort(values.begin(), values.end(),
              [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return values[values.size() / 2];
  };
  std::map<std::uint32_t, Ours> ours;
  std::map<std::uint32_t, Pillow> pillow;
  for (const auto& f : frames) {
    Ours& o = ours[f.width];
    o.pipeline = middle(our_rounds[f.width], [](const Timing& t) { return t.wall; });
    if (!pillow_rounds[f.width].empty())
      pillow[f.width] = middle(pillow_rounds[f.width], [](const Pillow& p) { return p.best(); });
    // Where the time goes, step by step.
    o.resize =
        median(runs, [&] { (void)audio::screenshot_rgb(f.pixels, f.out.width, f.out.height); });
    // The JPEG of a frame already at its size: no resize, only alpha dropped.
    const audio::RgbaImage sized = desktop_frame(f.out.width, f.out.height);
    o.jpeg = median(runs, [&] { jpeg_of(sized, f.out); });
    const auto jpeg = jpeg_of(f.pixels, f.out);
    o.bytes = jpeg.size();
    o.base64 = median(runs, [&] { audio::base64_encode(jpeg); });
  }
  encoder = audio::jpeg_image_encoder(1);
  for (const auto& f : frames) ours[f.width].one_thread = median(runs, [&] { pipeline(f); });
  std::filesystem::remove_all(dir);

  fmt::print(
      "Screenshot pipeline: Lanczos3 resize to at most 1920 wide, RGB, baseline JPEG quality 80 "
      "(4:2:0), Base64; medians of {} runs, ms; the whole beside Pillow in {} rounds, one side "
      "right after the other (the rounds' medians shown)\n",
      runs, rounds);
  fmt::print(
      "ours on {} threads (libjpeg-turbo {} for the JPEG) on {} cores; Pillow (one thread) from "
      "{}\n",
      threads, LIBJPEG_TURBO_VERSION_NUMBER, std::thread::hardware_concurrency(),
      TAVELO_DEBIAN_PYTHON3);
  fmt::print("elapsed: Pillow in its faster order; processor: all threads of the process\n");
  fmt::print("{:>10} {:>10} {:>8} {:>8} {:>11} {:>12} {:>8} {:>8} {:>9}\n", "frame", "output",
             "ours", "Pillow", "ours/Pillow", "Pillow order", "ours cpu", "Pil cpu", "cpu ratio");
  bool complete = true;
  for (const auto& f : frames) {
    const Ours& o = ours[f.width];
    const auto found = pillow.find(f.width);
    if (found == pillow.end()) {
      complete = false;
      fmt::print("{:>10} {:>10} {:>8.1f}   (Pillow gave no figure)\n", f.name(), f.out_name(),
                 o.pipeline.wall);
      continue;
    }
    const Pillow& p = found->second;
    fmt::print("{:>10} {:>10} {:>8.1f} {:>8.1f} {:>11.2f} {:>12} {:>8.1f} {:>8.1f} {:>9.2f}\n",
               f.name(), f.out_name(), o.pipeline.wall, p.best(), o.pipeline.wall / p.best(),
               p.best_order(), o.pipeline.cpu, p.best_cpu(), o.pipeline.cpu / p.best_cpu());
  }
  fmt::print(
      "Where ours goes (elapsed ms): resize+RGB to memory; JPEG of a frame already at its size; "
      "Base64; the whole with one thread\n");
  fmt::print("{:>10} {:>10} {:>10} {:>8} {:>9} {:>9} {:>10} {:>10} {:>10}\n", "frame", "resize+RGB",
             "JPEG", "Base64", "ours 1thr", "Pil r,RGB", "Pil RGB,r", "ours bytes", "Pil bytes");
  for (const auto& f : frames) {
    const Ours& o = ours[f.width];
    const Pillow p = pillow.contains(f.width) ? pillow[f.width] : Pillow{};
    fmt::print("{:>10} {:>10.1f} {:>10.1f} {:>8.2f} {:>9.1f} {:>9.1f} {:>10.1f} {:>10} {:>10}\n",
               f.name(), o.resize.wall, o.jpeg.wall, o.base64.wall, o.one_thread.wall,
               p.resize_first, p.rgb_first, o.bytes, p.bytes);
  }
  for (const auto& f : frames) {
    auto& r = ratios[f.width];
    if (r.empty()) continue;
    std::sort(r.begin(), r.end());
    fmt::print("{}: ours / Pillow by round from least to most: {:.3f}\n", f.name(),
               fmt::join(r, ", "));
    figure(fmt::format("screenshot pipeline of {} on {} cores beside Pillow's, elapsed (median of "
                       "{} rounds' ratios)",
                       f.name(), threads, r.size()),
           r[r.size() / 2], "x", 0.2);
  }
  time_x11_capture(runs, audio::ScreenCaptureConfig{}.interval_secs);
  if (!complete) {
    fmt::print("Pillow did not run: is python3-pil installed for {}?\n", TAVELO_DEBIAN_PYTHON3);
    return 1;
  }
  return 0;
}

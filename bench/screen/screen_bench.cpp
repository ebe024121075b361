// The screenshot pipeline (exact-size Lanczos3 resize, RGB, JPEG at quality 80, Base64) on
// synthetic desktop-like frames, beside Debian's Pillow doing the same on the same frames.
// Prints medians in milliseconds and the ratio ours / Pillow (lower is better).
//
//   screen_bench [--runs N]

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>
#include <vips/vips.h>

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

#include "audio/screen.hpp"
#include "audio/vips_encoder.hpp"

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

double median_ms(int runs, const std::function<void()>& work) {
  work();  // warm-up
  work();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

struct Frame {
  std::uint32_t width, height;
  audio::ImageSize out;
  audio::RgbaImage pixels;
  std::string file;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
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

  auto encoder = audio::vips_image_encoder();
  auto pipeline = [&](const Frame& f) {
    auto jpeg = encoder->encode_jpeg(f.pixels, f.out.width, f.out.height, 80);
    if (!jpeg) {
      fmt::print(stderr, "encoding failed: {}\n", jpeg.error());
      std::exit(1);
    }
    return audio::base64_encode(*jpeg).size();
  };

  const int threads = vips_concurrency_get();
  std::map<std::uint32_t, double> ours, ours_single, encode_only;
  std::map<std::uint32_t, std::size_t> jpeg_bytes;
  for (const auto& f : frames) {
    ours[f.width] = median_ms(runs, [&] { pipeline(f); });
    auto jpeg = encoder->encode_jpeg(f.pixels, f.out.width, f.out.height, 80);
    jpeg_bytes[f.width] = jpeg ? jpeg->size() : 0;
    // The part that cannot run on several threads: JPEG and Base64 of a frame already at size.
    const Frame sized{
        f.out.width, f.out.height, f.out, desktop_frame(f.out.width, f.out.height), {}};
    encode_only[f.width] = median_ms(runs, [&] { pipeline(sized); });
  }
  vips_concurrency_set(1);
  for (const auto& f : frames) ours_single[f.width] = median_ms(runs, [&] { pipeline(f); });
  vips_concurrency_set(threads);

  // Pillow on the same frames.
  std::string command =
      fmt::format("'{}' '{}' {}", TAVELO_DEBIAN_PYTHON3, TAVELO_PILLOW_SCRIPT, runs);
  for (const auto& f : frames) {
    command +=
        fmt::format(" '{}' {} {} {} {}", f.file, f.width, f.height, f.out.width, f.out.height);
  }
  std::map<std::uint32_t, std::pair<double, double>> pillow;
  std::map<std::uint32_t, std::size_t> pillow_bytes;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      std::istringstream in(line);
      std::uint32_t w = 0, h = 0;
      double a = 0, b = 0;
      std::size_t bytes = 0;
      if (in >> w >> h >> a >> b >> bytes) {
        pillow[w] = {a, b};
        pillow_bytes[w] = bytes;
      }
    }
    pclose(pipe);
  }
  std::filesystem::remove_all(dir);

  fmt::print(
      "Screenshot pipeline: Lanczos3 resize to at most 1920 wide, RGB, JPEG quality 80, "
      "Base64; medians of {} runs, ms\n",
      runs);
  fmt::print("libvips {} with {} worker threads on {} cores; Pillow from {}\n",
             vips_version_string(), threads > 0 ? fmt::format("{}", threads) : "its default",
             std::thread::hardware_concurrency(), TAVELO_DEBIAN_PYTHON3);
  fmt::print(
      "ours 1thr: libvips on one thread; JPEG+B64: the same at output size (no resize), "
      "the part that stays serial; RGB1: Pillow dropping alpha before the resize\n");
  fmt::print("{:>10} {:>10} {:>8} {:>10} {:>10} {:>8} {:>11} {:>10} {:>10} {:>11} {:>11}\n",
             "frame", "output", "ours", "ours 1thr", "JPEG+B64", "Pillow", "ours/Pillow",
             "Pillow RGB1", "ours/RGB1", "ours bytes", "Pil bytes");
  bool complete = true;
  for (const auto& f : frames) {
    const auto found = pillow.find(f.width);
    if (found == pillow.end()) {
      complete = false;
      fmt::print("{:>10} {:>10} {:>8.1f} {:>10.1f} {:>10.1f}   (Pillow gave no figure)\n",
                 fmt::format("{}x{}", f.width, f.height),
                 fmt::format("{}x{}", f.out.width, f.out.height), ours[f.width],
                 ours_single[f.width], encode_only[f.width]);
      continue;
    }
    const auto [resize_first, rgb_first] = found->second;
    fmt::print(
        "{:>10} {:>10} {:>8.1f} {:>10.1f} {:>10.1f} {:>8.1f} {:>11.2f} {:>10.1f} {:>10.2f} {:>11} "
        "{:>11}\n",
        fmt::format("{}x{}", f.width, f.height), fmt::format("{}x{}", f.out.width, f.out.height),
        ours[f.width], ours_single[f.width], encode_only[f.width], resize_first,
        ours[f.width] / resize_first, rgb_first, ours[f.width] / rgb_first, jpeg_bytes[f.width],
        pillow_bytes[f.width]);
  }
  if (!complete) {
    fmt::print("Pillow did not run: is python3-pil installed for {}?\n", TAVELO_DEBIAN_PYTHON3);
    return 1;
  }
  return 0;
}

#pragma once
// What the fuzz targets share: the entry point that libFuzzer (or the corpus replay) calls, and a
// check that stops the run with a message when a property fails, so that libFuzzer keeps the
// input as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tavelo::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition,
                              std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%.*s\n", file, line, condition,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view detail_of() { return {}; }
inline std::string_view detail_of(std::string_view detail) { return detail; }

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tavelo::fuzz

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, detail-string)
#define FUZZ_CHECK(condition, ...)                                  \
  do {                                                              \
    if (!(condition))                                               \
      ::tavelo::fuzz::fail(__FILE__, __LINE__, #condition,          \
                           ::tavelo::fuzz::detail_of(__VA_ARGS__)); \
  } while (0)

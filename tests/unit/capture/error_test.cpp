// The texts the audio library's errors display, which reach the console and the page as they are.
#include "capture/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavelo::audio {
namespace {

TEST(AudioError, DisplayTexts) {
  EXPECT_EQ(AudioError::capture("No input device available").display(),
            "Capture error: No input device available");
  EXPECT_EQ(AudioError::device_not_found("No monitor found").display(),
            "Device not found: No monitor found");
  EXPECT_EQ(fmt::format("{}", AudioError::capture("Lock error: x")), "Capture error: Lock error: x");
  EXPECT_NE(AudioError::capture("a"), AudioError::device_not_found("a"));
}

}  // namespace
}  // namespace tavelo::audio

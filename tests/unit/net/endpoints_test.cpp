#include "net/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavelo::net {
namespace {

// Each value is read once per process, so each test touches its own values only.

TEST(Endpoints, BuildDefaultsWhenUnsetOrEmpty) {
  ::unsetenv("TAVELO_BACKEND_URL");
  ::setenv("TAVELO_PLACEHOLDER_TOKEN", "", 1);
  EXPECT_EQ(default_backend_url(), "https://api.tavelo.app");
  EXPECT_EQ(placeholder_token(), "nil-badge");
}

TEST(Endpoints, EnvironmentOverridesAndIsReadOnce) {
  ::setenv("TAVELO_LLM_URL", "http://127.0.0.1:9", 1);
  ::setenv("TAVELO_SPEECH_URL", "ws://127.0.0.1:9001", 1);
  ::setenv("TAVELO_KEY_PREFIX", "test-", 1);
  EXPECT_EQ(llm_url(), "http://127.0.0.1:9");
  EXPECT_EQ(speech_url(), "ws://127.0.0.1:9001");
  EXPECT_EQ(key_prefix(), "test-");
  ::setenv("TAVELO_LLM_URL", "http://changed", 1);
  EXPECT_EQ(llm_url(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace tavelo::net

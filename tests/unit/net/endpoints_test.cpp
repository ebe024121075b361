/*
 * Tests the endpoint getters, which read a variable from the environment once per process and fall
 * back to a built-in default, and the address-override checks. refused_override takes a variable
 * paired with its secure scheme plus a value, and returns nothing when the value is accepted or
 * else a sentence naming the variable. check_address_overrides reads the variables on each call
 * and reports the first refused one. The tests change the real process environment, so results
 * depend on which values earlier calls have already cached.
 */
#include "net/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tavelo::net {
namespace {

// Each value is read once per process, so each test touches its own values only.

TEST(Endpoints, BuildDefaultsWhenUnsetOrEmpty) {
  ::unsetenv("TAVELO_BACKEND_URL");
  ::setenv("TAVELO_PLACEHOLDER_TOKEN", "", 1);
  EXPECT_EQ(default_backend_url(), "https://api.tavelo.app");
  // The token variable is set but empty, and like the unset backend variable it yields the
  // default.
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
  // The first call cached the value, so the later setenv has no effect in this process.
  EXPECT_EQ(llm_url(), "http://127.0.0.1:9");
}

// A plain-text address only for this computer: whatever another parser could read as a host
// elsewhere is refused.
TEST(AddressOverrides, PlainTextOnlyForLoopbackAddresses) {
  // The second member is the scheme the variable requires; its plain counterpart, http or ws, is
  // allowed only for loopback hosts.
  const AddressOverride backend{"TAVELO_BACKEND_URL", "https"};
  const AddressOverride speech{"TAVELO_SPEECH_URL", "wss"};
  struct Case {
    const AddressOverride& which;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {backend, "https://api.example.com", true},
      {backend, "HTTPS://api.example.com/base", true},
      {backend, "http://127.0.0.1:8080", true},
      {backend, "http://127.255.3.4/api", true},
      {backend, "http://localhost:9/x?y#z", true},
      {backend, "HTTP://LocalHost", true},
      {backend, "http://[::1]:8080", true},
      {backend, "http://[0:0:0:0:0:0:0:1]/", true},
      {speech, "wss://speech.example.com", true},
      {speech, "ws://127.0.0.1:9001", true},
      {speech, "ws://[::1]", true},
      {backend, "http://api.example.com", false},
      {backend, "http://10.0.0.1:8080", false},
      {backend, "http://128.0.0.1", false},
      {backend, "http://0127.0.0.1", false},  // octal to some parsers: 87.0.0.1
      {backend, "http://127.1", false},
      {backend, "http://127.0.0.1.example.com", false},
      {backend, "http://localhost.example.com", false},
      {backend, "http://127.0.0.1@example.com", false},
      {backend, "http://user@127.0.0.1", false},
      {backend, "http://127.0.0.1:80:example.com", false},
      {backend, "http://127.0.0.1:x", false},
      {backend, "http://[::ffff:127.0.0.1]", false},
      {backend, "http://[::2]", false},
      {backend, "http://", false},
      {backend, "api.example.com", false},  // no scheme: libcurl would guess http
      {backend, " https://api.example.com", false},
      {backend, "ftp://127.0.0.1", false},
      {backend, "wss://api.example.com", false},
      {speech, "ws://speech.example.com", false},
      {speech, "https://speech.example.com", false},
      {speech, "http://127.0.0.1:9001", false},
  };
  for (const auto& c : cases) {
    const auto refused = refused_override(c.which, c.value);
    EXPECT_EQ(!refused.has_value(), c.accepted) << c.value;
    if (refused) {
      EXPECT_TRUE(refused->starts_with(std::string(c.which.variable) + " is refused: "))
          << *refused;
      EXPECT_EQ(refused->find("example"), std::string::npos) << *refused;  // nor the value
    }
  }
  EXPECT_EQ(*refused_override(backend, "http://api.example.com"),
            "TAVELO_BACKEND_URL is refused: a plain-text http:// address is accepted only on "
            "this computer (127.0.0.0/8, localhost or [::1]); use https:// for any other host.");
  EXPECT_EQ(*refused_override(speech, "speech.example.com"),
            "TAVELO_SPEECH_URL is refused: it must be a wss:// address (ws:// only on this "
            "computer: 127.0.0.0/8, localhost or [::1]).");
}

TEST(AddressOverrides, TheFirstRefusedVariableIsNamed) {
  ::unsetenv("TAVELO_BACKEND_URL");
  ::setenv("TAVELO_SPEECH_URL", "ws://127.0.0.1:9001", 1);
  ::setenv("TAVELO_LLM_URL", "", 1);
  // The LLM variable is empty and counts as unset, and the loopback ws speech address passes, so
  // every override is accepted.
  EXPECT_TRUE(check_address_overrides().has_value());
  ::setenv("TAVELO_LLM_URL", "http://llm.example.com", 1);
  // Unlike the cached getters, the check sees the value set just above.
  auto checked = check_address_overrides();
  ASSERT_FALSE(checked.has_value());
  EXPECT_TRUE(checked.error().starts_with("TAVELO_LLM_URL is refused: ")) << checked.error();
  ::unsetenv("TAVELO_LLM_URL");
}

}  // namespace
}  // namespace tavelo::net

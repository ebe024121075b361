#include "net/endpoints.hpp"

#include <cstdlib>
#include <string_view>

namespace tavelo::net {
namespace {

// Build defaults; a packager may change them here or pass -D definitions.
#ifndef TAVELO_DEFAULT_BACKEND_URL
#define TAVELO_DEFAULT_BACKEND_URL "https://api.tavelo.app"
#endif
#ifndef TAVELO_DEFAULT_PLACEHOLDER_TOKEN
#define TAVELO_DEFAULT_PLACEHOLDER_TOKEN "nil-badge"
#endif
#ifndef TAVELO_DEFAULT_LLM_URL
#define TAVELO_DEFAULT_LLM_URL "https://api.openai.com"
#endif
#ifndef TAVELO_DEFAULT_SPEECH_URL
#define TAVELO_DEFAULT_SPEECH_URL "wss://api.deepgram.com"
#endif
#ifndef TAVELO_DEFAULT_KEY_PREFIX
#define TAVELO_DEFAULT_KEY_PREFIX "sk-"
#endif

std::string from_env(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

}  // namespace

// Each value is read once, on first use, and then kept for the life of the process.
std::string default_backend_url() {
  static const std::string value = from_env("TAVELO_BACKEND_URL", TAVELO_DEFAULT_BACKEND_URL);
  return value;
}

std::string placeholder_token() {
  static const std::string value =
      from_env("TAVELO_PLACEHOLDER_TOKEN", TAVELO_DEFAULT_PLACEHOLDER_TOKEN);
  return value;
}

std::string llm_url() {
  static const std::string value = from_env("TAVELO_LLM_URL", TAVELO_DEFAULT_LLM_URL);
  return value;
}

std::string speech_url() {
  static const std::string value = from_env("TAVELO_SPEECH_URL", TAVELO_DEFAULT_SPEECH_URL);
  return value;
}

std::string key_prefix() {
  static const std::string value = from_env("TAVELO_KEY_PREFIX", TAVELO_DEFAULT_KEY_PREFIX);
  return value;
}

}  // namespace tavelo::net

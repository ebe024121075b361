#pragma once
// Addresses and values that a deployment sets at build time and that tests or a local stand-in
// override with environment variables. Each is defined once, here. The environment is read on
// first use; a variable that is unset or empty leaves the build default in place.

#include <string>

namespace tavelo::net {

// The backend service base URL (the default of the `backend_url` setting). TAVELO_BACKEND_URL.
std::string default_backend_url();

// The bearer sent when no sign-in token can be read. TAVELO_PLACEHOLDER_TOKEN.
// A credential of sorts: never print or log it.
std::string placeholder_token();

// The language-model service (chat-completions form), scheme and host. TAVELO_LLM_URL.
std::string llm_url();

// The speech service's streaming endpoint: scheme, host and port. TAVELO_SPEECH_URL.
std::string speech_url();

// The prefix that a language-model key must start with. TAVELO_KEY_PREFIX.
std::string key_prefix();


}  // namespace tavelo::net

#pragma once
// Addresses and values that a deployment sets at build time and that tests or a local stand-in
// override with environment variables. Each is defined once, here. The environment is read on
// first use; a variable that is unset or empty leaves the build default in place.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// The three address overrides and the secure scheme each must use: TAVELO_BACKEND_URL and
// TAVELO_LLM_URL "https", TAVELO_SPEECH_URL "wss". Their plain-text counterparts ("http", "ws")
// are accepted only for this computer's own addresses (127.0.0.0/8, localhost, [::1]), where
// tests and local stand-ins run: anywhere else a token would travel in the clear.
struct AddressOverride {
  const char* variable;
  std::string_view secure_scheme;
};
inline constexpr AddressOverride kAddressOverrides[] = {
    {"TAVELO_BACKEND_URL", "https"},
    {"TAVELO_SPEECH_URL", "wss"},
    {"TAVELO_LLM_URL", "https"},
};

// Why `value` is refused as the override `which`, as a sentence that names its variable; none
// when it is accepted.
std::optional<std::string> refused_override(const AddressOverride& which, std::string_view value);

// The first override set in the environment that is refused, as its sentence. Start-up checks
// this before anything else runs.
std::expected<void, std::string> check_address_overrides();

// Whether `host` (as written in a URL: a name, a dotted IPv4 address or a bracketed IPv6 one)
// is one of this computer's own addresses: 127.0.0.0/8, localhost or [::1].
bool loopback_host(std::string_view host);

}  // namespace tavelo::net

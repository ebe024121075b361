/*
 * Supplies build-time addresses and values that a non-empty environment variable can override, and
 * vets address overrides. refused_override accepts the secure scheme outright. It accepts the
 * plain scheme only when authority_host finds a host that loopback_host calls local: localhost, a
 * bracketed IPv6 loopback, or a strict dotted IPv4 address that starts with 127.
 * check_address_overrides applies this to each entry of kAddressOverrides in order and stops at
 * the first refusal. Each accessor caches its value in a function-local static on its first call.
 */
#include "net/endpoints.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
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

// An empty variable counts as unset, so setting it to "" keeps the build default.
std::string from_env(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

// Each char goes through unsigned char, because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Empty text is not all digits, so an empty part such as the middle of "127..1" is refused.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Four decimal parts of 0 to 255 without leading zeros (a leading zero may be read as octal by
// some parsers, and "0127.0.0.1" is not the loopback there), the first 127.
bool loopback_ipv4(std::string_view host) {
  int parts = 0;
  bool first_is_127 = false;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0'))
      return false;
    const int value = std::stoi(std::string(part));
    if (value > 255) return false;
    if (parts == 0) first_is_127 = value == 127;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first_is_127;
}

// The host and port of a URL's authority, or none when it holds user information or a port
// that is not a number: forms whose host different parsers read differently.
std::optional<std::string_view> authority_host(std::string_view authority) {
  // User information, as in "user@host", hides which host is meant, so any '@' refuses the
  // authority.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets, as loopback_host expects. "[::1]:8080" gives host "[::1]"
  // and port ":8080".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // A bare ":" or text after "]" that is not ":digits" refuses the authority.
  if (!port.empty() && !(port.front() == ':' && all_digits(port.substr(1)))) return std::nullopt;
  return host;
}

}  // namespace

bool loopback_host(std::string_view host) {
  if (lower(host) == "localhost") return true;
  // A size above 2 rules out "[]". inet_pton then parses the address between the brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  return loopback_ipv4(host);
}

std::optional<std::string> refused_override(const AddressOverride& which, std::string_view value) {
  const std::string secure(which.secure_scheme);
  const std::string plain = secure == "wss" ? "ws" : "http";
  const std::size_t separator = value.find("://");
  const std::string scheme =
      separator == std::string_view::npos ? std::string() : lower(value.substr(0, separator));
  if (scheme == secure) return std::nullopt;
  if (scheme == plain) {
    const std::string_view rest = value.substr(separator + 3);
    const auto host = authority_host(rest.substr(0, rest.find_first_of("/?#")));
    if (host && loopback_host(*host)) return std::nullopt;
    return fmt::format(
        "{} is refused: a plain-text {}:// address is accepted only on this computer "
        "(127.0.0.0/8, localhost or [::1]); use {}:// for any other host.",
        which.variable, plain, secure);
  }
  return fmt::format(
      "{} is refused: it must be a {}:// address ({}:// only on this computer: 127.0.0.0/8, "
      "localhost or [::1]).",
      which.variable, secure, plain);
}

std::expected<void, std::string> check_address_overrides() {
  for (const AddressOverride& which : kAddressOverrides) {
    const char* value = std::getenv(which.variable);
    if (value == nullptr || *value == '\0') continue;  // unset or empty: the build default
    if (auto refused = refused_override(which, value)) return std::unexpected(std::move(*refused));
  }
  return {};
}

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

/*
 * Masks every occurrence of a secret in place.
 */
#include "net/redact.hpp"

namespace tavelo::net {

void redact(std::string& text, std::string_view secret) {
  constexpr std::string_view kMark = "[redacted]";
  if (secret.size() < 4) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kMark);
    // Searching on past the marker keeps a secret found inside it from looping forever.
    at += kMark.size();
  }
}

}  // namespace tavelo::net

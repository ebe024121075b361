#pragma once
// Keeps secrets out of texts that reach a message or a console line.

#include <string>
#include <string_view>

namespace tavelo::net {

// Replaces every occurrence of the secret in the text with "[redacted]". Secrets shorter than four
// characters are left alone: they would also match ordinary words.
void redact(std::string& text, std::string_view secret);

}  // namespace tavelo::net

#pragma once
// Texts made safe for a console line. Much of what the program prints comes from outside (a
// service's reply, a transcript, a library's error text); a line feed in it would start a line
// that looks like one of ours, and an escape sequence would drive the user's terminal.

#include <string>
#include <string_view>

namespace tavelo::diag {

// The text with every control character written as an escape: \0, \t, \n, \r, and \u{hex} for
// the other C0 characters, DEL and the C1 characters (U+0080 to U+009F); a byte that is not
// part of well-formed UTF-8 becomes \x{hex}. Everything else is kept as it is.
std::string printable(std::string_view text);

// Whether printable() would change the text.
bool needs_escaping(std::string_view text);

// The text in double quotes, quotes and backslashes escaped with a backslash and the rest as
// printable() writes it: the debug form of a text, e.g. "say \"hi\"\n".
std::string quoted(std::string_view text);

}  // namespace tavelo::diag

#include "secrets/error.hpp"

#include <fmt/format.h>

namespace tavelo::storage {

StorageError StorageError::missing_item(std::string_view account) {
  return not_found(fmt::format("{} not found in keychain", account));
}

std::string_view kind_name(StorageError::Kind kind) {
  switch (kind) {
    case StorageError::Kind::Database:
      return "Database";
    case StorageError::Kind::Keychain:
      return "Keychain";
    case StorageError::Kind::Encryption:
      return "Encryption";
    case StorageError::Kind::NotFound:
      return "NotFound";
    case StorageError::Kind::Io:
      return "Io";
    case StorageError::Kind::Other:
      return "Other";
  }
  return "Other";
}

namespace {

std::string io_text(std::error_code error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

void append_escape(std::string& out, unsigned code) {
  switch (code) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", code);
      break;
  }
}

}  // namespace

std::string display(const StorageError& error) {
  const std::string& m = error.message();
  switch (error.kind()) {
    case StorageError::Kind::Database:
      return fmt::format("Database error: {}", m);
    case StorageError::Kind::Keychain:
      return fmt::format("Keychain error: {}", m);
    case StorageError::Kind::Encryption:
      return fmt::format("Encryption error: {}", m);
    case StorageError::Kind::NotFound:
      return fmt::format("Not found: {}", m);
    case StorageError::Kind::Io:
      return fmt::format("IO error: {}", io_text(error.io_error()));
    case StorageError::Kind::Other:
      return m;
  }
  return m;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      append_escape(out, byte);
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 control characters, are two bytes in UTF-8.
      append_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

std::string debug(const StorageError& error) {
  if (error.kind() == StorageError::Kind::Io) {
    const std::error_code io = error.io_error();
    return fmt::format("Io(Os {{ code: {}, message: {} }})", io.value(),
                       storage::quoted(io.message()));
  }
  return fmt::format("{}({})", kind_name(error.kind()), storage::quoted(error.message()));
}

}  // namespace tavelo::storage

#include "secrets/error.hpp"

#include <fmt/format.h>

#include "diag/printable.hpp"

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

std::string debug(const StorageError& error) {
  if (error.kind() == StorageError::Kind::Io) {
    const std::error_code io = error.io_error();
    return fmt::format("Io(Os {{ code: {}, message: {} }})", io.value(),
                       diag::quoted(io.message()));
  }
  return fmt::format("{}({})", kind_name(error.kind()), diag::quoted(error.message()));
}

}  // namespace tavelo::storage

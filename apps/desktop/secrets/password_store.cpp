#include "secrets/password_store.hpp"

#include <fmt/format.h>

#include "secrets/utf8.hpp"

namespace tavelo::storage {

std::expected<std::string, StorageError> item_text(std::string bytes) {
  if (auto bad = validate_utf8(bytes)) {
    return std::unexpected(
        StorageError::keychain(fmt::format("Invalid UTF-8 in keychain item: {}", describe(*bad))));
  }
  return bytes;
}

}  // namespace tavelo::storage

/*
 * Reads typed values out of a command's JSON arguments. Each getter looks the key up through find,
 * which treats a non-object, an absent key and an explicit null alike as absent, then checks the
 * JSON kind and returns the value or an error text. Required getters report an absent key through
 * missing, while optional ones return an empty optional instead. A value of the wrong kind is
 * named by describe_json inside invalid, and a value of the right kind but out of range goes
 * through invalid_value. Every error text begins with the key and the command's name.
 */
#include "shell/args.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tavelo::shell {

// Scalars are shown with their value and containers only by kind. Strings go through dump, so they
// come out quoted and escaped. Kinds not listed, such as binary, fall to the default.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

const Json* Args::find(std::string_view key) const {
  // Args made from null or any other non-object finds nothing, so every key reads as absent.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  // A key set to null counts as absent: optional getters return none for it and required ones
  // report it missing.
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Args::missing(std::string_view key) const {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command_, command_, key);
}

std::string Args::invalid(std::string_view key, const Json& value, std::string_view expected) const {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                     command_, describe_json(value), expected);
}

std::string Args::invalid_value(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::optional<Json> Args::value(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(invalid(key, *v, "a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(
    std::string_view key) const {
  const Json* v = find(key);
  // Only absence gives none here; a present value of another kind is still an error, not an empty
  // result.
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<double, std::string> Args::number(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_number()) return std::unexpected(invalid(key, *v, "a number"));
  double d = v->get<double>();
  // Infinity and NaN are of the right kind but unusable, so they get a reason rather than a type
  // error.
  if (!std::isfinite(d)) return std::unexpected(invalid_value(key, "the number is not finite"));
  return d;
}

std::expected<std::int64_t, std::string> Args::integer(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // Non-negative integers may be stored as unsigned. Values up to INT64_MAX convert; 2^63 and
  // above are reported with their value.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(invalid_value(key, fmt::format("invalid value: integer `{}`, expected i64", u)));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Page numbers are doubles; a whole number written as 2.0 is still an integer.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  return std::unexpected(invalid(key, *v, "an integer"));
}

std::expected<std::optional<std::int64_t>, std::string> Args::optional_integer(
    std::string_view key) const {
  // Presence is checked first so that an absent or null key gives none, while a present one goes
  // through all of integer's checks, the whole-float case included.
  if (find(key) == nullptr) return std::optional<std::int64_t>();
  auto v = integer(key);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(invalid(key, *v, "a boolean"));
  return v->get<bool>();
}

std::expected<std::optional<bool>, std::string> Args::optional_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return std::unexpected(invalid(key, *v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

std::expected<std::vector<std::string>, std::string> Args::strings(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(invalid(key, *v, "a sequence of strings"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // The first element of the wrong kind stops the read, and the error describes that element
    // rather than the array.
    if (!item.is_string()) return std::unexpected(invalid(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> Args::bytes(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(invalid(key, *v, "a sequence of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // Only JSON integers are taken here, so unlike integer a float such as 1.0 is a type error.
    if (!item.is_number_unsigned() && !item.is_number_integer()) {
      return std::unexpected(invalid(key, item, "u8"));
    }
    auto n = item.get<std::int64_t>();
    // For example, -1 or 256 is rejected with its value named, while 0 through 255 narrow to one
    // byte.
    if (n < 0 || n > 255) {
      return std::unexpected(
          invalid_value(key, fmt::format("invalid value: integer `{}`, expected u8", n)));
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace tavelo::shell

#pragma once
// Reading the arguments of a facility command from the JSON object the page sent, with the
// shell's texts for a missing key or a value of the wrong kind.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::shell {

using Json = nlohmann::json;

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe_json(const Json& value);

class Args {
 public:
  // args: the object the page sent (null or an empty object for none).
  Args(const Json& args, std::string_view command) : args_(args), command_(command) {}

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<double, std::string> number(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> strings(std::string_view key) const;
  std::expected<std::vector<std::uint8_t>, std::string> bytes(std::string_view key) const;
  // The raw value: none when absent or null.
  std::optional<Json> value(std::string_view key) const;

  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, const Json& value, std::string_view expected) const;
  std::string invalid_value(std::string_view key, std::string_view reason) const;

 private:
  const Json* find(std::string_view key) const;
  const Json& args_;
  std::string command_;
};

}  // namespace tavelo::shell

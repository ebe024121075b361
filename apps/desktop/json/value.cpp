#include "json/value.hpp"

#include <fmt/format.h>

#include "json/write.hpp"

namespace tavelo::json {
namespace {

// The most of a string value that a message quotes: a message names the value, it does not carry
// it (a reply may hold megabytes in one string).
constexpr std::size_t kQuotedExcerpt = 64;

// Quotes a string the way the messages show it: printable text as is, quotes, backslashes and
// control characters escaped; a long one cut to its first characters, with its length after it.
std::string quote_text(std::string_view whole) {
  std::string_view s = whole;
  if (s.size() > kQuotedExcerpt) {
    std::size_t cut = kQuotedExcerpt;
    // Never in the middle of a character: back to the start of the one that would be split.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut);
  }
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  if (s.size() < whole.size()) out += fmt::format("... ({} bytes)", whole.size());
  return out;
}

template <class J>
Value from_nlohmann(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value::make_bool(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::make_int(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value::make_uint(j.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value::make_float(j.template get<double>());
    case nlohmann::json::value_t::string:
      return Value::make_string(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Value::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(from_nlohmann(e));
      return Value::make_array(std::move(a));
    }
    case nlohmann::json::value_t::object: {
      Value::Object o;
      o.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace_back(it.key(), from_nlohmann(*it));
      return Value::make_object(std::move(o));
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  // Binary values never come from JSON text; an array of their bytes is the nearest reading.
  Value::Array bytes;
  for (auto b : j.get_binary()) bytes.push_back(Value::make_uint(b));
  return Value::make_array(std::move(bytes));
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Value* Value::find_last(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : object()) {
    if (k == key) found = &v;
  }
  return found;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return fmt::format("integer `{}`", as_int());
    case Kind::UInt:
      return fmt::format("integer `{}`", as_uint());
    case Kind::Float:
      return fmt::format("floating point `{}`", display_float(as_float()));
    case Kind::String:
      return "string " + quote_text(as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

nlohmann::ordered_json to_ordered_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::UInt:
      return v.as_uint();
    case Value::Kind::Float:
      return v.as_float();
    case Value::Kind::String:
      return v.as_string();
    case Value::Kind::Array: {
      auto out = nlohmann::ordered_json::array();
      for (const auto& e : v.array()) out.push_back(to_ordered_json(e));
      return out;
    }
    case Value::Kind::Object: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.object()) out[k] = to_ordered_json(e);
      return out;
    }
  }
  return nullptr;
}

Value to_value(const nlohmann::ordered_json& j) { return from_nlohmann(j); }
Value to_value(const nlohmann::json& j) { return from_nlohmann(j); }

}  // namespace tavelo::json

#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavelo::json {

// A parsed JSON document. Unlike nlohmann's types it keeps every object member in document order,
// duplicates included, so the strict decoder can refuse a key that is given twice.
class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null

  static Value make_null() { return Value(); }
  static Value make_bool(bool b) { return Value(Storage(std::in_place_index<1>, b)); }
  // Negative numbers are read as Int, all others as UInt; both kinds may hold any value here.
  static Value make_int(std::int64_t i) { return Value(Storage(std::in_place_index<2>, i)); }
  static Value make_uint(std::uint64_t u) { return Value(Storage(std::in_place_index<3>, u)); }
  static Value make_float(double d) { return Value(Storage(std::in_place_index<4>, d)); }
  static Value make_string(std::string s) {
    return Value(Storage(std::in_place_index<5>, std::move(s)));
  }
  static Value make_array(Array a = {}) {
    return Value(Storage(std::in_place_index<6>, std::move(a)));
  }
  static Value make_object(Object o = {}) {
    return Value(Storage(std::in_place_index<7>, std::move(o)));
  }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_uint() const { return kind() == Kind::UInt; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_uint() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors require the matching kind; a mismatch throws std::bad_variant_access.
  bool as_bool() const { return std::get<1>(data_); }
  std::int64_t as_int() const { return std::get<2>(data_); }
  std::uint64_t as_uint() const { return std::get<3>(data_); }
  double as_float() const { return std::get<4>(data_); }
  const std::string& as_string() const { return std::get<5>(data_); }
  const Array& array() const { return std::get<6>(data_); }
  Array& array() { return std::get<6>(data_); }
  const Object& object() const { return std::get<7>(data_); }
  Object& object() { return std::get<7>(data_); }

  // First member with this key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;
  // Last member with this key (of a key given twice, the later one, as a map would keep it), or
  // nullptr (also when this is not an object).
  const Value* find_last(std::string_view key) const;

  // The value as the decoding messages name it: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, Array, Object>;
  explicit Value(Storage s) : data_(std::move(s)) {}

  Storage data_;
};

// Conversions to and from nlohmann's types. Into an nlohmann object a repeated key keeps its first
// position and its last value.
nlohmann::ordered_json to_ordered_json(const Value& v);
Value to_value(const nlohmann::ordered_json& j);
Value to_value(const nlohmann::json& j);

}  // namespace tavelo::json

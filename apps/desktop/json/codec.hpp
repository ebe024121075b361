/*
 * Turns a parsed Value into a typed result, or back into nlohmann::ordered_json, through one Codec
 * specialisation per type. The free functions decode, decode_document and to_json only forward to
 * Codec<T>. The containers (optional, vector) call the codec of their element, and they pass its
 * error up unchanged. The error helpers build the reader's message sentences; record.hpp uses them
 * as well. record.hpp is included at the end, so that its record specialisation sees every codec
 * declared here.
 */
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace tavelo::json {

// Decoding and encoding of one type. Specialise it, or declare a Record<T> (record.hpp):
//   static Result<T> decode(const Value&);
//   static nlohmann::ordered_json encode(const T&);
template <class T, class = void>
struct Codec;

// The field declaration of a record type; see record.hpp.
template <class T>
struct Record;

template <class T>
Result<T> decode(const Value& v) {
  return Codec<T>::decode(v);
}

template <class T>
Result<T> decode_document(std::string_view text) {
  auto v = parse(text);
  // A parse failure is returned as it is, and decoding runs only on a complete document.
  if (!v) return std::unexpected(std::move(v.error()));
  return Codec<T>::decode(*v);
}

template <class T>
nlohmann::ordered_json to_json(const T& value) {
  return Codec<T>::encode(value);
}

// The reader's message sentences, for codecs of other modules too.
inline Error invalid_type(const Value& v, std::string_view expected) {
  // describe() names the value that was found, for example "invalid type: boolean `true`, expected
  // a string".
  return Error{"invalid type: " + v.describe() + ", expected " + std::string(expected)};
}
inline Error invalid_value(const Value& v, std::string_view expected) {
  return Error{"invalid value: " + v.describe() + ", expected " + std::string(expected)};
}
inline Error missing_field(std::string_view key) {
  return Error{"missing field `" + std::string(key) + "`"};
}
inline Error duplicate_field(std::string_view key) {
  return Error{"duplicate field `" + std::string(key) + "`"};
}
inline Error invalid_length(std::size_t n, std::string_view expected) {
  return Error{"invalid length " + std::to_string(n) + ", expected " + std::string(expected)};
}

namespace detail {

// Excludes bool and the character types. bool has its own codec, and a character type gets no
// integer codec from this template.
template <class T>
inline constexpr bool is_json_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// "i32", "u64", ...
template <class I>
std::string integer_name() {
  // For example, std::uint8_t gives "u8" and std::int64_t gives "i64".
  return (std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
}

}  // namespace detail

template <>
struct Codec<bool> {
  static Result<bool> decode(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    return std::unexpected(invalid_type(v, "a boolean"));
  }
  static nlohmann::ordered_json encode(bool b) { return b; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> decode(const Value& v) {
    if (v.is_string()) return v.as_string();
    return std::unexpected(invalid_type(v, "a string"));
  }
  static nlohmann::ordered_json encode(const std::string& s) { return s; }
};

// Integers of every width. A JSON number with a fraction or exponent is a float, not an integer.
template <class I>
struct Codec<I, std::enable_if_t<detail::is_json_integer_v<I>>> {
  static Result<I> decode(const Value& v) {
    using L = std::numeric_limits<I>;
    if (v.is_uint()) {
      const std::uint64_t u = v.as_uint();
      // Both sides are compared as uint64, so the limit of every width fits. 300 decoded as
      // std::uint8_t fails with "invalid value: integer `300`, expected u8".
      if (u <= static_cast<std::uint64_t>(L::max())) return static_cast<I>(u);
      return std::unexpected(invalid_value(v, detail::integer_name<I>()));
    }
    if (v.is_int()) {
      const std::int64_t s = v.as_int();
      if constexpr (std::is_signed_v<I>) {
        if (s >= static_cast<std::int64_t>(L::min()) && s <= static_cast<std::int64_t>(L::max()))
          return static_cast<I>(s);
      } else {
        // A negative value is refused before the cast, which would otherwise wrap. -1 decoded as
        // std::uint32_t is an invalid value, not 4294967295.
        if (s >= 0 && static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(L::max()))
          return static_cast<I>(s);
      }
      return std::unexpected(invalid_value(v, detail::integer_name<I>()));
    }
    // Floats, strings, null and containers are a wrong type, not a wrong value, even when a float
    // has no fraction.
    return std::unexpected(invalid_type(v, detail::integer_name<I>()));
  }
  static nlohmann::ordered_json encode(I i) { return i; }
};

template <>
struct Codec<double> {
  static Result<double> decode(const Value& v) {
    if (v.is_float()) return v.as_float();
    // Integers are accepted as doubles. One above 2^53 rounds to the nearest representable double.
    if (v.is_uint()) return static_cast<double>(v.as_uint());
    if (v.is_int()) return static_cast<double>(v.as_int());
    return std::unexpected(invalid_type(v, "f64"));
  }
  static nlohmann::ordered_json encode(double d) { return d; }
};

template <>
struct Codec<float> {
  static Result<float> decode(const Value& v) {
    auto d = Codec<double>::decode(v);
    // The f64 failure from Codec<double> is replaced, so the message names the type that was asked
    // for.
    if (!d) return std::unexpected(invalid_type(v, "f32"));
    constexpr double max = std::numeric_limits<float>::max();
    // Up to half a unit past the largest float the value still rounds to it; beyond that it
    // would become infinite, which JSON cannot carry back.
    constexpr double half_ulp = 0x1p103;
    if (*d > max) {
      if (*d < max + half_ulp) return std::numeric_limits<float>::max();
      return std::unexpected(invalid_value(v, "f32"));
    }
    if (*d < -max) {
      // For float, lowest() is -max(), so this is the mirror of the clamp above.
      if (*d > -max - half_ulp) return std::numeric_limits<float>::lowest();
      return std::unexpected(invalid_value(v, "f32"));
    }
    return static_cast<float>(*d);
  }
  static nlohmann::ordered_json encode(float f) { return shortest(f); }
};

// Absent values: null decodes to none and none encodes as null.
template <class U>
struct Codec<std::optional<U>> {
  static Result<std::optional<U>> decode(const Value& v) {
    if (v.is_null()) return std::optional<U>();
    auto inner = Codec<U>::decode(v);
    // The inner failure passes through unchanged, so a bad value inside an optional reads the same
    // as one in a required field.
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<U>(std::move(*inner));
  }
  static nlohmann::ordered_json encode(const std::optional<U>& o) {
    if (!o) return nullptr;
    return Codec<U>::encode(*o);
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static Result<std::vector<U>> decode(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<U> out;
    // The first element that fails ends the decode. Its error is returned as it is, without the
    // element's index.
    out.reserve(v.array().size());
    for (const auto& e : v.array()) {
      auto item = Codec<U>::decode(e);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  static nlohmann::ordered_json encode(const std::vector<U>& items) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& i : items) out.push_back(Codec<U>::encode(i));
    return out;
  }
};

// Any JSON value, passed through with its member order; of a repeated key the last value counts.
template <>
struct Codec<nlohmann::ordered_json> {
  static Result<nlohmann::ordered_json> decode(const Value& v) { return to_ordered_json(v); }
  static nlohmann::ordered_json encode(const nlohmann::ordered_json& j) { return j; }
};

}  // namespace tavelo::json

#include "json/record.hpp"

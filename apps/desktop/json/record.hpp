#pragma once

// Records: a struct whose JSON form is an object with declared keys. Declare the fields once and
// both directions follow from the declaration:
//
//   template <> struct Record<AppSettings> {
//     static constexpr std::string_view name = "AppSettings";
//     static constexpr auto fields = std::make_tuple(
//         field("mic_enabled", &AppSettings::mic_enabled), ...);
//     static constexpr bool accepts_array = true;  // optional, default false
//   };
//
// Reading: undeclared keys are ignored, a declared key given twice is refused, a required field
// must be present, a std::optional member may be absent or null, a field_or_empty vector is empty
// when absent (but null there is refused). A field's own failure is passed on unchanged. With
// accepts_array, an array of all the fields in declared order is accepted too.
// Writing: an object with the keys in declared order, none as null.
// Specialise Record<T> right after T, before anything decodes or encodes a T.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/codec.hpp"

namespace tavelo::json {
namespace detail {

enum class FieldKind { Plain, OrEmpty };

template <class C, class M, FieldKind K>
struct FieldDecl {
  using Member = M;
  static constexpr FieldKind kind = K;
  std::string_view key;
  M C::*member;
};

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};

template <class T>
concept record_type = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
constexpr bool record_accepts_array() {
  if constexpr (requires { Record<T>::accepts_array; }) {
    return Record<T>::accepts_array;
  } else {
    return false;
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

}  // namespace detail

// A field: required, unless the member is a std::optional (then absent or null is none).
template <class C, class M>
constexpr detail::FieldDecl<C, M, detail::FieldKind::Plain> field(std::string_view key,
                                                                  M C::*member) {
  return {key, member};
}

// A std::vector field that is empty when its key is absent; null is still refused.
template <class C, class M>
constexpr detail::FieldDecl<C, M, detail::FieldKind::OrEmpty> field_or_empty(std::string_view key,
                                                                             M C::*member) {
  static_assert(detail::is_vector<M>::value, "field_or_empty needs a std::vector member");
  return {key, member};
}

template <class T>
struct Codec<T, std::enable_if_t<detail::record_type<T>>> {
  static constexpr std::size_t N = detail::field_count<T>();

  static std::string expectation() { return "struct " + std::string(Record<T>::name); }

  static Result<T> decode(const Value& v) {
    if (v.is_object()) return decode_object(v.object());
    if constexpr (detail::record_accepts_array<T>()) {
      if (v.is_array()) return decode_array(v.array());
    }
    return std::unexpected(invalid_type(v, expectation()));
  }

  static nlohmann::ordered_json encode(const T& value) {
    auto out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... f) {
          ((out[std::string(f.key)] =
                Codec<typename std::remove_cvref_t<decltype(f)>::Member>::encode(value.*f.member)),
           ...);
        },
        Record<T>::fields);
    return out;
  }

 private:
  template <std::size_t I>
  static std::optional<Error> decode_into(T& out, const Value& v) {
    const auto& f = std::get<I>(Record<T>::fields);
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    auto r = Codec<M>::decode(v);
    if (!r) return std::move(r.error());
    out.*f.member = std::move(*r);
    return std::nullopt;
  }

  template <std::size_t I>
  static std::optional<Error> fill_absent(T& out) {
    const auto& f = std::get<I>(Record<T>::fields);
    using F = std::remove_cvref_t<decltype(f)>;
    using M = typename F::Member;
    if constexpr (F::kind == detail::FieldKind::OrEmpty || detail::is_optional<M>::value) {
      out.*f.member = M{};
      return std::nullopt;
    } else {
      return missing_field(f.key);
    }
  }

  // Handles one member when field I owns its key; returns whether it did.
  template <std::size_t I>
  static bool take_member(std::string_view key, const Value& v, T& out, std::array<bool, N>& seen,
                          std::optional<Error>& err) {
    if (std::get<I>(Record<T>::fields).key != key) return false;
    if (seen[I]) {
      err = duplicate_field(key);
    } else {
      seen[I] = true;
      err = decode_into<I>(out, v);
    }
    return true;
  }

  static Result<T> decode_object(const Value::Object& members) {
    T out{};
    std::array<bool, N> seen{};
    for (const auto& [key, v] : members) {
      std::optional<Error> err;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)(take_member<I>(key, v, out, seen, err) || ...);
      }
      (std::make_index_sequence<N>{});
      if (err) return std::unexpected(std::move(*err));
    }
    std::optional<Error> err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((!seen[I] && (err = fill_absent<I>(out)).has_value()) || ...);
    }
    (std::make_index_sequence<N>{});
    if (err) return std::unexpected(std::move(*err));
    return out;
  }

  static Result<T> decode_array(const Value::Array& items) {
    T out{};
    std::optional<Error> err;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I < items.size() && (err = decode_into<I>(out, items[I])).has_value()) || ...);
    }
    (std::make_index_sequence<N>{});
    if (err) return std::unexpected(std::move(*err));
    if (items.size() != N) {
      return std::unexpected(invalid_length(
          items.size(),
          expectation() + " with " + std::to_string(N) + (N == 1 ? " element" : " elements")));
    }
    return out;
  }
};

}  // namespace tavelo::json

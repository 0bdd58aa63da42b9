/*
 * Sorts types at compile time by how they map to JSON, so that generic code can pick a branch per
 * type. Container templates are matched by partial specialization, while the concepts probe what
 * Record, Tagged and Codec declare for a type. The other helpers read optional settings from those
 * declarations, with a default where one is absent, or bring names, variants and errors into one
 * common form.
 */
#pragma once
// Internal: the type categories and declaration helpers shared by the reading and writing code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/json_writer.hpp"

namespace kestrova::platform::json::detail {

// ---- type categories -------------------------------------------------------------------------

template <class T>
struct is_vector : std::false_type {};
// Matches the bare type alone: a const or reference-qualified vector stays false, so strip
// qualifiers first.
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
// Only std::string keys match; the comparator and allocator are free.
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
concept RecordType = requires {
  Record<T>::fields;
};
template <class T>
concept TaggedType = requires {
  Tagged<T>::tag;
  Tagged<T>::tags;
};
template <class T>
concept CodecRead = requires {
  typename Codec<T>::Proxy;
};
template <class T>
concept CodecWriteHook = requires(Writer& w, const T& v) {
  Codec<T>::write(w, v);
};
template <class T>
concept CodecEncode = requires(const T& v) {
  Codec<T>::encode(v);
};
// std::integral admits bool and the character types, so they are taken out by name; signed char
// and unsigned char stay, which keeps std::int8_t and std::uint8_t integers.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class T>
constexpr std::string_view integer_name() {
  // The name follows width and sign alone, so long and long long share one where both have 8
  // bytes.
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
constexpr bool record_accepts_array() {
  if constexpr (requires { Record<T>::accept_array; }) return Record<T>::accept_array;
  return true;
}
template <class T>
constexpr bool record_last_wins() {
  if constexpr (requires { Record<T>::duplicates_last_wins; }) return Record<T>::duplicates_last_wins;
  return false;
}

template <class E>
struct EnumNames {
  // Entry i is the text of values[i], so an index found in one holds for the other.
  static constexpr auto kNames = [] {
    std::array<std::string_view, std::size(Enum<E>::values)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = Enum<E>::values[i].text;
    return names;
  }();
};

// Deduction also accepts a class derived from std::variant and yields its base.
template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
  return v;
}
// The result refers into t, and is const when T is const.
template <class T>
decltype(auto) variant_of(T& t) {
  if constexpr (requires { Tagged<std::remove_const_t<T>>::member; })
    return (t.*(Tagged<std::remove_const_t<T>>::member));
  else
    return as_variant(t);
}

// The first form that compiles wins: string conversion, then text(), then message().
template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>)
    return std::string(std::string_view(e));
  else if constexpr (requires { e.text(); })
    return std::string(e.text());
  else
    return std::string(e.message());
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

}  // namespace kestrova::platform::json::detail

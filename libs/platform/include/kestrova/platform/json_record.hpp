#pragma once
// How a type declares its JSON form: records, enumerations, tagged variants, custom codecs.
// See json.hpp for a worked example.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kestrova::platform::json {

// What the writer does with an optional field that holds nothing.
enum class Absent : std::uint8_t { omit, null };

// One field of a record: its key, the member it fills, and how it is read and written.
template <class Class, class Member>
struct Field {
  using class_type = Class;
  using member_type = Member;
  static constexpr std::size_t kMaxAliases = 3;

  std::string_view key;
  Member Class::*member = nullptr;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::size_t alias_count = 0;
  bool optional = false;   // std::optional member: absent or null reads as nullopt
  bool defaulted = false;  // absent key keeps the default-constructed record's value
  Absent absent = Absent::omit;

  // Another key read as the same field (a repeat under either name is a duplicate; a missing
  // field is reported under `key`).
  constexpr Field alias(std::string_view other) const {
    Field copy = *this;
    copy.aliases[copy.alias_count++] = other;  // more than kMaxAliases does not compile
    return copy;
  }
  // The key may be absent; the member then keeps its default (its initializer in the record).
  constexpr Field with_default() const {
    Field copy = *this;
    copy.defaulted = true;
    return copy;
  }
  constexpr bool matches(std::string_view k) const {
    if (k == key) return true;
    for (std::size_t i = 0; i < alias_count; ++i)
      if (k == aliases[i]) return true;
    return false;
  }
};

template <class T>
inline constexpr bool is_std_optional_v = false;
template <class T>
inline constexpr bool is_std_optional_v<std::optional<T>> = true;

// A required field (unless .with_default()).
template <class Class, class Member>
constexpr Field<Class, Member> field(std::string_view key, Member Class::*member) {
  static_assert(!is_std_optional_v<Member>,
                "a std::optional member is declared with json::optional_field and an Absent policy");
  return Field<Class, Member>{key, member};
}

// A std::optional field: absent or null reads as nullopt; nullopt is left out or written as
// null by `policy`.
template <class Class, class Member>
constexpr Field<Class, std::optional<Member>> optional_field(std::string_view key, std::optional<Member> Class::*member,
                                                             Absent policy) {
  Field<Class, std::optional<Member>> decl{key, member};
  decl.optional = true;
  decl.absent = policy;
  return decl;
}

// ---- Declarations a type specialises (primary templates are empty on purpose) -------------

// A record: a JSON object whose keys are listed once. It is also read from the array form, a
// JSON array of its values in field order (a field left out at the end must be with_default()).
//   static constexpr std::string_view name = "Point";         // "struct Point" in type errors
//   static constexpr auto fields = std::tuple{json::field("x", &Point::x), ...};
// optional:
//   static constexpr bool accept_array = false;        // refuse the array form
//   static constexpr bool duplicates_last_wins = true; // a repeated key replaces the earlier value
template <class T>
struct Record {};

// An enumeration written as one of a fixed list of texts, in declaration order.
//   static constexpr json::EnumText<Split> values[] = {{Split::Train, "train"}, ...};
template <class E>
struct EnumText {
  E value;
  std::string_view text;
};
template <class E>
struct Enum {};

// A variant of records tagged by a key, read with the tag anywhere in the object and written
// with the tag first. T is std::variant<A, B, ...> (or derives from one, or names it by `member`);
// every alternative is a Record. Also read from the array form [tag, field values...]. The body
// of a variant is read as a parsed document would be: its errors carry no position of their own
// and are placed after the variant by the record around it.
//   static constexpr std::string_view name = "Geometry";  // "internally tagged enum Geometry"
//   static constexpr std::string_view tag = "type";
//   static constexpr std::string_view tags[] = {"box", "polygon", ...};  // one per alternative
// optional:
//   static constexpr auto member = &Geometry::shape;        // when T holds its std::variant
//   static constexpr std::string_view variant_names[] = {"Box", ...};  // "struct variant
//                       // Geometry::Box with 4 elements"; the alternatives' Record names otherwise
template <class T>
struct Tagged {};

// A custom form. Either through a proxy type that has a JSON form of its own:
//   using Proxy = std::string;                 // or std::string_view (valid only during decode),
//                                              // a std::array, a Record ...
//   static std::expected<T, std::string> decode(Proxy&& proxy);  // error text is the message
//   static auto encode(const T& value);        // returns something with a JSON form
// and/or a writer hook that replaces encode:
//   static void write(json::Writer& w, const T& value);
// optional:
//   static constexpr std::string_view expecting = "an image id";  // replaces the proxy's
//                                                                 // "a string" in type errors
template <class T>
struct Codec {};

// ---- Enumeration helpers --------------------------------------------------------------------

template <class E>
concept DeclaredEnum = requires {
  Enum<E>::values;
};

template <DeclaredEnum E>
constexpr std::string_view enum_text(E value) {
  for (const auto& entry : Enum<E>::values)
    if (entry.value == value) return entry.text;
  return {};
}

template <DeclaredEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& entry : Enum<E>::values)
    if (entry.text == text) return entry.value;
  return std::nullopt;
}

}  // namespace kestrova::platform::json

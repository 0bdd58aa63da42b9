/*
 * Turns JSON into typed C++ values through one recursion, read_any, which picks its branch by type
 * at compile time and runs over two readers: text still to be parsed, or an already parsed Value.
 * Containers hand their body a cursor, and the body calls read_any again for what that cursor
 * stands on. A reader carries one moving position and one error: a function that fails leaves its
 * error in the reader and returns false, which callers pass straight up. Tagged variants in text
 * are read in two passes, so the code there saves the reader's state and puts it back.
 */
#pragma once
// Internal: reading every type with a JSON form, over the text reader and the Value reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrova/platform/json_error.hpp"
#include "kestrova/platform/json_text_reader.hpp"
#include "kestrova/platform/json_traits.hpp"
#include "kestrova/platform/json_value_reader.hpp"

namespace kestrova::platform::json::detail {

// Bits, so that a caller can accept both forms at once: a record passes kObject | kArray, a vector
// only kArray. A form that is not accepted ends in the same type error as a number or a string
// would.
enum Accept : int { kObject = 1, kArray = 2 };

// ---- containers, per reader ----------------------------------------------------------------

template <class ObjectBody, class ArrayBody>
bool read_container(TextReader& r, const Expected& expected, int accept, bool fixed, ObjectBody&& on_object,
                    ArrayBody&& on_array) {
  // Only looks at the next character: the opening bracket is stepped over after enter() has agreed
  // to go one level deeper. A negative value means the text has ended, which is a syntax error and
  // not a type error.
  const int c = r.peek_ws();
  if (c == '{' && (accept & kObject)) {
    if (!r.enter()) return false;
    ++r.cur_;
    TextMapCursor m{r};
    bool ok = on_object(m);
    // A failed body has already set the error, so the outcome of the quiet closing is not looked
    // at and ok stays false. leave() pairs with enter() on both ways out, and fix_position() comes
    // last, also when the closing itself failed.
    if (ok)
      ok = r.end_map();
    else
      r.end_map_quietly();
    r.leave();
    if (!ok) r.fix_position();
    return ok;
  }
  if (c == '[' && (accept & kArray)) {
    if (!r.enter()) return false;
    ++r.cur_;
    TextSeqCursor s{r};
    bool ok = on_array(s);
    // With `fixed` the closing is told how many elements the body took, so that surplus ones are
    // refused. A vector's body runs until the end and needs only the bracket.
    if (ok)
      ok = fixed ? r.end_fixed_seq(s.count, s.first) : r.end_seq();
    else
      r.end_seq_quietly();
    r.leave();
    if (!ok) r.fix_position();
    return ok;
  }
  if (c < 0) return r.syntax_peek(Syntax::eof_value);
  return r.invalid_type(expected);
}

// The same contract over a parsed document. There is no bracket to close and no syntax left to
// fail, so only the type, the body and the length of a fixed array are checked.
template <class ObjectBody, class ArrayBody>
bool read_container(ValueReader& r, const Expected& expected, int accept, bool fixed, ObjectBody&& on_object,
                    ArrayBody&& on_array) {
  // Taken before the body runs, because reading the children moves r.cur_ away, and the length
  // check below still needs the container itself.
  const Value& v = *r.cur_;
  if (v.is_object() && (accept & kObject)) {
    ValueMapCursor m{r, v.cbegin(), v.cend()};
    return on_object(m);
  }
  if (v.is_array() && (accept & kArray)) {
    ValueSeqCursor s{r, &v};
    if (!on_array(s)) return false;
    // The body stops once its own members are filled, so a surplus shows as a count below the
    // size: a pair read from [1, 2, 3] leaves count at 2, and the error reports length 3.
    if (fixed && s.count < v.size()) return r.fail_data(messages::invalid_length(v.size(), "fewer elements in array"));
    return true;
  }
  return r.invalid_type(expected);
}

// Stands in for the form a caller does not accept. The accept bits keep it from being called; it
// only has to compile for either cursor.
inline constexpr auto kNoBody = [](auto&) { return true; };

// ---- reading ---------------------------------------------------------------------------------

template <class R, class T>
bool read_any(R& r, T& out, const Expected* expecting = nullptr);

// Reads the proxy by the ordinary rules, then lets the codec check and convert it. The result is
// optional because T may have no default value to fill in. A codec that declares `expecting` has
// that wording used in the proxy's type errors.
template <class T, class R>
std::optional<T> decode_codec(R& r) {
  using P = typename Codec<T>::Proxy;
  P proxy{};
  if constexpr (requires { Codec<T>::expecting; }) {
    constexpr Expected custom = expect(Codec<T>::expecting);
    if (!read_any(r, proxy, &custom)) return std::nullopt;
  } else {
    if (!read_any(r, proxy)) return std::nullopt;
  }
  // A string_view proxy points at text that lasts only until the reader's next read, so it must be
  // decoded before anything else is read.
  auto decoded = Codec<T>::decode(std::move(proxy));
  if (!decoded) {
    // Placed by the enclosing container, like any check of a record of its own.
    r.fail_data(error_text(decoded.error()));
    return std::nullopt;
  }
  return std::optional<T>(std::move(*decoded));
}

// Reads a new T through `emplace`, constructing it in place when T has a default.
template <class T, class R, class Emplace>
bool read_new(R& r, Emplace&& emplace) {
  // A codec type without a default constructor cannot be made first and filled later, so it is
  // decoded and then moved in. For other types emplace() makes the value in its final place and
  // returns a reference to it. The callable must therefore work both with one argument and with
  // none.
  if constexpr (CodecRead<T> && !std::is_default_constructible_v<T>) {
    auto decoded = decode_codec<T>(r);
    if (!decoded) return false;
    emplace(std::move(*decoded));
    return true;
  } else {
    return read_any(r, emplace());
  }
}

template <class R, class I>
bool convert_integer(R& r, const Number& n, I& out, std::string_view expected) {
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u);
        return true;
      }
      return r.fail_data_here(messages::invalid_value(Unexpected::of_unsigned(n.u), expected));
    case Number::Kind::i64:
      // Only the lower bound is tested, which relies on the readers using i64 for negative numbers
      // alone. For an 8-bit signed field -128 passes and -129 fails; an unsigned field refuses the
      // whole kind.
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      return r.fail_data_here(messages::invalid_value(Unexpected::of_signed(n.i), expected));
    // A number read as floating point is refused even when its value is whole: it is a wrong type
    // here, not a value out of range.
    case Number::Kind::f64:
      break;
  }
  return r.fail_data_here(messages::invalid_type(Unexpected::of_float(n.f), expected));
}

// Integers go through double even when F is float, so precision can be lost without an error:
// 9007199254740993 (2^53 + 1) becomes 9007199254740992.
template <class F>
F convert_float(const Number& n) {
  const double d = n.kind == Number::Kind::u64   ? static_cast<double>(n.u)
                   : n.kind == Number::Kind::i64 ? static_cast<double>(n.i)
                                                 : n.f;
  // Out-of-range narrowing gives infinity on IEEE targets.
  return static_cast<F>(d);
}

// The tag of a variant or an enumeration's text: deserialised like a string, then looked up.
template <class R>
bool read_variant_index(R& r, std::span<const std::string_view> names, std::size_t& index) {
  // The view is valid only until the next read, so both the comparison and the error message use
  // it at once. `index` is written only on a match.
  std::string_view text;
  if (!r.read_str_view(text, expect("variant identifier"))) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) {
      index = i;
      return true;
    }
  return r.fail_data_here(messages::unknown_variant(text, names));
}

// An enumeration is written as its name, or as an object whose one key is the name and whose value
// is null. The position found in kNames is used directly in Enum<E>::values, so both must keep the
// same order.
template <class E>
bool read_enum(TextReader& r, E& out) {
  constexpr auto& names = EnumNames<E>::kNames;
  std::size_t index = 0;
  const int c = r.peek_ws();
  if (c == '"') {
    if (!read_variant_index(r, names, index)) return false;
    out = Enum<E>::values[index].value;
    return true;
  }
  if (c < 0) return r.syntax_peek(Syntax::eof_value);
  if (c != '{') {
    // The same wrong character gives a type error inside content that is being read as a document,
    // and a syntax error when the text is read directly.
    if (r.content_) return r.invalid_type(expect("string or map"));
    return r.syntax_peek(Syntax::expected_value);
  }
  if (!r.enter()) return false;
  ++r.cur_;
  // Read in one pass: the name must follow the brace at once, then the colon, null and the closing
  // brace. An empty object therefore fails while the name is read, and a second key fails at the
  // test for '}'.
  if (!r.content_) {
    // {"name": null}
    if (!read_variant_index(r, names, index) || !r.colon() || !r.read_unit()) return false;
    const int d = r.peek_ws();
    if (d != '}') return r.syntax_here(d < 0 ? Syntax::eof_object : Syntax::expected_value);
    ++r.cur_;
    r.leave();
    out = Enum<E>::values[index].value;
    return true;
  }
  // In a document: a map with exactly one key, the variant, whose value is null.
  bool first = true;
  // The value is skipped first and read later, so that a second key is reported before an unknown
  // name or a value that is not null. {"visible": null} passes the key count, finds its name, then
  // goes back to read the null.
  bool has = false;
  std::string_view key;
  if (!r.next_key(first, key, has)) return false;
  const std::string single_key_map = messages::invalid_value(Unexpected::map(), "map with a single key");
  if (!has) return r.fail_data(single_key_map);
  // Copied, because skipping the value and asking for the next key both read on, and `key` is a
  // view that does not outlive that.
  std::string name(key);
  if (!r.colon()) return false;
  const char* value_at = r.cur_;
  if (!r.skip_any()) return false;
  if (!r.next_key(first, key, has)) return false;
  if (has) return r.fail_data(single_key_map);
  ++r.cur_;
  r.leave();
  bool found = false;
  for (std::size_t i = 0; i < names.size() && !found; ++i)
    if (names[i] == name) {
      index = i;
      found = true;
    }
  if (!found) return r.fail_data(messages::unknown_variant(name, names));
  const char* after = r.cur_;
  // Back to the value to check that it is null, then forward again behind the closing brace, which
  // has been passed already. The position is put back before the result is tested, so it is right
  // on failure too.
  r.cur_ = value_at;
  const bool unit = r.read_unit();
  r.cur_ = after;
  if (!unit) return false;
  out = Enum<E>::values[index].value;
  return true;
}

template <class E>
bool read_enum(ValueReader& r, E& out) {
  constexpr auto& names = EnumNames<E>::kNames;
  const Value& v = *r.cur_;
  std::size_t index = 0;
  if (v.is_string()) {
    if (!read_variant_index(r, names, index)) return false;
  } else if (v.is_object()) {
    // The size is checked before begin() is used, so an empty object never reaches it. Here as
    // well the key count is judged first, then the name, then the value.
    if (v.size() != 1) return r.fail_data(messages::invalid_value(Unexpected::map(), "map with a single key"));
    const auto& name = v.begin().key();
    bool found = false;
    for (std::size_t i = 0; i < names.size() && !found; ++i)
      if (names[i] == name) {
        index = i;
        found = true;
      }
    if (!found) return r.fail_data(messages::unknown_variant(name, names));
    if (!v.begin().value().is_null())
      return r.fail_data(messages::invalid_type(Unexpected::of(v.begin().value()), "unit"));
  } else {
    return r.invalid_type(expect("string or map"));
  }
  out = Enum<E>::values[index].value;
  return true;
}

// ---- records -----------------------------------------------------------------------------

// The tag key inside a variant's body: read once already, refused when repeated.
struct TagSkip {
  std::string_view name;
  int seen = 0;
};

template <std::size_t I, class R, class M, class T>
bool read_field(R& r, M& m, T& out, std::uint64_t& seen) {
  constexpr auto& decl = std::get<I>(Record<T>::fields);
  auto& member = out.*(decl.member);
  using Member = std::remove_cvref_t<decltype(member)>;
  // One bit per field, not per spelling: a field given once by its key and once by its alias
  // counts as repeated. Without last-wins the repeat is refused before its value is read.
  if (seen & (std::uint64_t{1} << I)) {
    if constexpr (!record_last_wins<T>())
      return r.fail_data(messages::duplicate_field(decl.key));
    else
      member = Member{};
  }
  // The member was set back to a fresh one for a last-wins repeat, because reading a record fills
  // in only the fields present and would otherwise leave parts of the earlier value.
  seen |= std::uint64_t{1} << I;
  if (!m.begin_value()) return false;
  return read_any(r, member);
}

// Fills the fields in whatever order the keys come and skips keys that no field matches. `tag` is
// null for a plain record; for a variant it names the key that has already chosen the alternative.
template <class R, class M, class T>
bool record_members(R& r, M& m, T& out, TagSkip* tag) {
  constexpr std::size_t n = field_count<T>();
  // `seen` has 64 bits, and shifting by 64 or more would be undefined.
  static_assert(n <= 64, "a record has at most 64 fields");
  std::uint64_t seen = 0;
  for (;;) {
    std::string_view key;
    bool has = false;
    if (!m.next_key(key, has)) return false;
    if (!has) break;
    // Tested before the fields, so a field declared under the tag's name would not receive it. The
    // first sight is skipped and the second is a duplicate.
    if (tag && key == tag->name) {
      if (tag->seen++ > 0) return r.fail_data(messages::duplicate_field(tag->name));
      if (!m.skip_value()) return false;
      continue;
    }
    int status = 0;  // 0: no field of that name, 1: read, -1: failed
    // The fold tries the fields in order and stops at the first match. The comma makes the match
    // count as true even when reading failed, so the failure is carried by `status` and no later
    // field is tried.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(Record<T>::fields).matches(key) ? (status = read_field<I>(r, m, out, seen) ? 1 : -1, true)
                                                          : false) ||
             ...);
    }
    (std::make_index_sequence<n>{});
    if (status < 0) return false;
    if (status == 0 && !m.skip_value()) return false;
  }
  // Absent fields, in declaration order.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      constexpr auto& decl = std::get<I>(Record<T>::fields);
      if (seen & (std::uint64_t{1} << I)) return true;
      // A defaulted field keeps what the new object already holds, and this is asked before the
      // optional case, so a default inside an optional survives. The first required field that is
      // absent ends the fold and is the one reported.
      if (decl.defaulted) return true;
      if constexpr (is_std_optional_v<std::remove_cvref_t<decltype(out.*(decl.member))>>) {
        (out.*(decl.member)).reset();
        return true;
      }
      return r.fail_data(messages::missing_field(decl.key));
    }() && ...);
  }
  (std::make_index_sequence<n>{});
}

// The array form: the fields' values in declaration order.
template <class R, class S, class T>
bool record_elements(R& r, S& s, T& out, const Expected& expected) {
  constexpr std::size_t n = field_count<T>();
  bool exhausted = false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      constexpr auto& decl = std::get<I>(Record<T>::fields);
      bool has = false;
      // Once the end has been met the cursor is not asked again; `has` stays false for the
      // remaining fields.
      if (!exhausted) {
        if (!s.next(has)) return false;
        exhausted = !has;
      }
      if (has) return read_any(r, out.*(decl.member));
      // Stricter than the object form: an optional field not marked as defaulted must be present
      // here. With three required fields and two values, the third reports length 2.
      if (decl.defaulted) return true;
      return r.fail_data(messages::invalid_length(I, expected.str()));
    }() && ...);
  }
  (std::make_index_sequence<n>{});
}

template <class R, class T>
bool read_record(R& r, T& out) {
  static_assert(
      requires { Record<T>::name; }, "a Record declares its name");
  constexpr Expected e{Expected::Kind::structure, Record<T>::name};
  return read_container(
      r, e, kObject | (record_accepts_array<T>() ? kArray : 0), true,
      [&](auto& m) { return record_members(r, m, out, nullptr); },
      [&](auto& s) {
        constexpr Expected elements{Expected::Kind::struct_elements, Record<T>::name, field_count<T>()};
        return record_elements(r, s, out, elements);
      });
}

// ---- tagged variants ------------------------------------------------------------------------

template <class V, class R, class M>
bool read_alternative(R& r, M& m, V& var, std::size_t index, TagSkip& skip) {
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (ok = record_members(r, m, var.template emplace<I>(), &skip), true) : false) || ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  return ok;
}

// The name used in messages about the array form: the variant's own list when it declares one,
// otherwise the name of the alternative's record.
template <class T, std::size_t I>
constexpr std::string_view alternative_name() {
  using V = std::remove_cvref_t<decltype(variant_of(std::declval<T&>()))>;
  if constexpr (requires { Tagged<T>::variant_names; })
    return Tagged<T>::variant_names[I];
  else
    return Record<std::variant_alternative_t<I, V>>::name;
}

// The array form of a variant: the tag, then the alternative's fields in declaration order.
template <class T, class R, class S, class V>
bool read_alternative_elements(R& r, S& s, V& var, std::size_t index) {
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((index == I ? (
                             ok =
                                 [&] {
                                   auto& alt = var.template emplace<I>();
                                   constexpr Expected e{Expected::Kind::struct_variant_elements, Tagged<T>::name,
                                                        field_count<std::variant_alternative_t<I, V>>(),
                                                        alternative_name<T, I>()};
                                   return record_elements(r, s, alt, e);
                                 }(),
                             true)
                       : false) ||
           ...);
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
  return ok;
}

// First pass over a variant's object: syntax, the tag and its value. Stops after the tag
// unless `full`, which checks the whole object up to (not including) its closing brace.
bool scan_for_tag(TextReader& r, std::string_view tag, std::span<const std::string_view> tags, std::size_t& index,
                  bool full);

// For ["box", 1, 2, 3, 4] the first pass takes "box" as index 0, remembers the place right after
// it and skips the four numbers to check their syntax. The second pass returns to that place and
// fills the fields, so a syntax error late in the array is reported before a wrong field.
template <class T, class V>
bool read_tagged_elements(TextReader& r, V& var) {
  using Tg = Tagged<T>;
  if (!r.enter()) return false;
  ++r.cur_;
  // First pass: the tag, then every further element checked whole.
  bool first = true;
  bool has = false;
  std::size_t index = 0;
  bool ok = r.next_element(first, has);
  if (ok && !has) ok = r.fail_data(messages::missing_field(Tg::tag));
  if (ok) ok = read_variant_index(r, Tg::tags, index);
  const char* fields = r.cur_;
  while (ok) {
    if (!r.next_element(first, has)) {
      ok = false;
    } else if (!has) {
      break;
    } else {
      ok = r.skip_any();
    }
  }
  if (!ok) {
    r.end_seq_quietly();
    r.leave();
    r.fix_position();
    return false;
  }
  if (!r.end_seq()) return false;
  const char* after = r.cur_;
  // Second pass: the fields, read as a document's are.
  r.cur_ = fields;
  const bool saved = r.content_;
  r.content_ = true;
  // Starts as not being at the first element: the tag came before, so a comma is expected ahead of
  // the first field.
  TextSeqCursor s{r, false};
  ok = read_alternative_elements<T>(r, s, var, index) && r.end_fixed_seq(s.count, s.first);
  r.content_ = saved;
  r.cur_ = after;
  r.leave();
  return ok;
}

// The tag may come after the fields it governs. In {"x": 1, "type": "keypoint", "y": 2} the first
// scan stops after "keypoint", the position returns to just behind the brace, and the whole body
// is read as that alternative. On success what follows the tag is passed over only once.
template <class T>
bool read_tagged(TextReader& r, T& out) {
  using Tg = Tagged<T>;
  auto& var = variant_of(out);
  using V = std::remove_cvref_t<decltype(var)>;
  static_assert(std::size(Tg::tags) == std::variant_size_v<V>, "one tag per alternative");
  constexpr Expected e{Expected::Kind::tagged_enum, Tg::name};
  const int c = r.peek_ws();
  if (c == '[') return read_tagged_elements<T>(r, var);
  if (c != '{') {
    if (c < 0) return r.syntax_peek(Syntax::eof_value);
    return r.invalid_type(e);
  }
  if (!r.enter()) return false;
  ++r.cur_;
  const char* body = r.cur_;
  // Kept because a read that fails deep inside can return without undoing its enter(); the second
  // scan must start from the right depth.
  const int depth = r.depth_;
  std::size_t index = 0;
  if (!scan_for_tag(r, Tg::tag, Tg::tags, index, false)) {
    r.end_map_quietly();
    r.leave();
    r.fix_position();
    return false;
  }
  // The body is read as a document would be: its own errors carry no position.
  r.cur_ = body;
  const bool saved = r.content_;
  r.content_ = true;
  TextMapCursor m{r};
  TagSkip skip{Tg::tag};
  bool ok = read_alternative(r, m, var, index, skip) && r.end_map();
  r.content_ = saved;
  if (!ok) {
    // Whatever the first pass would have found over the whole object comes first.
    Error body_error = std::move(r.error_);
    r.cur_ = body;
    r.depth_ = depth;
    if (!scan_for_tag(r, Tg::tag, Tg::tags, index, true)) {
      r.end_map_quietly();
      r.leave();
      r.fix_position();
      return false;
    }
    // The full scan stops before the brace. Stepping over it leaves the position behind the
    // object, where an enclosing container carries on.
    ++r.cur_;  // the closing brace
    r.error_ = std::move(body_error);
  }
  r.leave();
  return ok;
}

template <class T>
bool read_tagged(ValueReader& r, T& out) {
  using Tg = Tagged<T>;
  auto& var = variant_of(out);
  using V = std::remove_cvref_t<decltype(var)>;
  static_assert(std::size(Tg::tags) == std::variant_size_v<V>, "one tag per alternative");
  constexpr Expected e{Expected::Kind::tagged_enum, Tg::name};
  const Value& v = *r.cur_;
  if (v.is_array()) {
    if (v.empty()) return r.fail_data(messages::missing_field(Tg::tag));
    r.cur_ = &v[0];
    std::size_t index = 0;
    if (!read_variant_index(r, Tg::tags, index)) return false;
    // Starts at 1 because element 0 was the tag, so `count` includes the tag from here on.
    ValueSeqCursor s{r, &v, 1};
    if (!read_alternative_elements<T>(r, s, var, index)) return false;
    if (s.count < v.size()) {
      // Both numbers in the message leave the tag out. With three fields and ["keypoint", 1, 2,
      // "visible", 9], count ends at 4 of 5, so length 4 is reported against 3 elements.
      const std::size_t used = s.count - 1;
      return r.fail_data(messages::invalid_length(
          v.size() - 1, std::to_string(used) + (used == 1 ? " element in sequence" : " elements in sequence")));
    }
    return true;
  }
  if (!v.is_object()) return r.invalid_type(e);
  const Value* tag_value = nullptr;
  for (auto it = v.cbegin(); it != v.cend(); ++it)
    if (it.key() == Tg::tag) tag_value = &it.value();
  if (!tag_value) return r.fail_data(messages::missing_field(Tg::tag));
  // The name lookup reads what r.cur_ points to. It need not be put back, as the map cursor below
  // walks the object with its own iterators.
  r.cur_ = tag_value;
  std::size_t index = 0;
  if (!read_variant_index(r, Tg::tags, index)) return false;
  ValueMapCursor m{r, v.cbegin(), v.cend()};
  TagSkip skip{Tg::tag};
  return read_alternative(r, m, var, index, skip);
}

// ---- dispatch ----------------------------------------------------------------------------------

template <class R, class T>
bool read_any(R& r, T& out, const Expected* expecting) {
  // Asked first, so a declared codec takes precedence over the built-in form of a type. bool
  // likewise comes before the integers.
  if constexpr (CodecRead<T>) {
    auto decoded = decode_codec<T>(r);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out, expecting ? *expecting : expect("a boolean"));
  } else if constexpr (Integer<T>) {
    constexpr std::string_view name = integer_name<T>();
    Number n;
    if (!r.read_number(n, expecting ? *expecting : expect(name))) return false;
    return convert_integer(r, n, out, expecting ? std::string_view(expecting->text) : name);
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n;
    if (!r.read_number(n, expecting ? *expecting : expect(sizeof(T) == 4 ? "f32" : "f64"))) return false;
    out = convert_float<T>(n);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view view;
    if (!r.read_str_view(view, expecting ? *expecting : expect("a string"))) return false;
    out.assign(view);
    return true;
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    // Only as a codec's proxy: the view lives until the next read.
    return r.read_str_view(out, expecting ? *expecting : expect("a string"));
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.read_value(out);
  } else if constexpr (is_std_optional_v<T>) {
    using Inner = typename T::value_type;
    // Null is settled before the inner type is looked at, so the inner reader does not see it;
    // anything else is read into a newly made inner value.
    bool was_null = false;
    if (!r.take_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    return read_new<Inner>(r, [&](auto&&... v) -> Inner& { return out.emplace(std::forward<decltype(v)>(v)...); });
  } else if constexpr (is_vector<T>::value) {
    using Inner = typename T::value_type;
    return read_container(r, expecting ? *expecting : expect("a sequence"), kArray, false, kNoBody, [&](auto& s) {
      // Cleared only once an array has been found, so a value of the wrong type leaves the old
      // elements in place. A failure further on leaves those read so far.
      out.clear();
      for (;;) {
        bool has = false;
        if (!s.next(has)) return false;
        if (!has) return true;
        // vector<bool> packs its elements and cannot give out a bool&, so the value is read into a
        // local and then added.
        if constexpr (std::is_same_v<Inner, bool>) {
          bool b = false;
          if (!read_any(r, b)) return false;
          out.push_back(b);
        } else {
          if (!read_new<Inner>(
                  r, [&](auto&&... v) -> Inner& { return out.emplace_back(std::forward<decltype(v)>(v)...); }))
            return false;
        }
      }
    });
  } else if constexpr (is_std_array<T>::value || is_tuple_like<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    constexpr Expected e{
        is_std_array<T>::value ? Expected::Kind::array_of_length : Expected::Kind::tuple_of_size, {}, n};
    return read_container(r, expecting ? *expecting : e, kArray, true, kNoBody, [&](auto& s) {
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ([&] {
          bool has = false;
          if (!s.next(has)) return false;
          if (!has) return r.fail_data(messages::invalid_length(I, e.str()));
          return read_any(r, std::get<I>(out));
        }() && ...);
      }
      (std::make_index_sequence<n>{});
    });
  } else if constexpr (is_string_map<T>::value) {
    using Inner = typename T::mapped_type;
    return read_container(
        r, expecting ? *expecting : expect("a map"), kObject, false,
        [&](auto& m) {
          out.clear();
          for (;;) {
            std::string_view key;
            bool has = false;
            if (!m.next_key(key, has)) return false;
            if (!has) return true;
            // Copied before the value is read, since that read may end the life of the view.
            std::string name(key);
            if (!m.begin_value()) return false;
            // A repeated key replaces the earlier value.
            std::optional<Inner> value;
            if (!read_new<Inner>(r,
                                 [&](auto&&... v) -> Inner& { return value.emplace(std::forward<decltype(v)>(v)...); }))
              return false;
            out.insert_or_assign(std::move(name), std::move(*value));
          }
        },
        kNoBody);
  } else if constexpr (DeclaredEnum<T>) {
    return read_enum(r, out);
  } else if constexpr (TaggedType<T>) {
    return read_tagged(r, out);
  } else if constexpr (RecordType<T>) {
    return read_record(r, out);
  } else {
    // The condition depends on T, so the message appears only when a type that no branch above
    // covers is actually read.
    static_assert(sizeof(T) == 0, "this type has no JSON form: declare a Record, Enum, Tagged or Codec");
    return false;
  }
}

template <class T>
std::expected<T, Error> read_text(std::string_view text) {
  TextReader r(text);
  // Optional so that a T without a default constructor can be read too; it is filled once read_new
  // succeeds, and *out is not touched before that.
  std::optional<T> out;
  if (!read_new<T>(r, [&](auto&&... v) -> T& { return out.emplace(std::forward<decltype(v)>(v)...); }))
    return std::unexpected(std::move(r.error_));
  // A complete value is not enough: "1 2" reads 1 and then fails here, so the value already read
  // is dropped. The call's result is ignored because the error it records is what gets returned.
  if (!r.at_end()) {
    r.syntax_peek(Syntax::trailing_characters);
    return std::unexpected(std::move(r.error_));
  }
  return std::move(*out);
}

// Needs no check for trailing input, since a Value is one complete document.
template <class T>
std::expected<T, Error> read_value(const Value& value) {
  ValueReader r(value);
  std::optional<T> out;
  if (!read_new<T>(r, [&](auto&&... v) -> T& { return out.emplace(std::forward<decltype(v)>(v)...); }))
    return std::unexpected(std::move(r.error_));
  return std::move(*out);
}

}  // namespace kestrova::platform::json::detail

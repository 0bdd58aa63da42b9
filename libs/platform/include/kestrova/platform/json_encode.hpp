/*
 * Turns C++ values into JSON by choosing a form for each type at compile time and sending it to a
 * Writer. Writer::write hands the value to write_any, which recurses through containers, optionals
 * and codec results until it reaches scalars. Records and tagged variants share
 * write_record_fields, which emits keys and values but no braces, so the caller must open and
 * close the object.
 */
#pragma once
// Internal: writing every type with a JSON form.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrova/platform/json_traits.hpp"
#include "kestrova/platform/json_writer.hpp"

namespace kestrova::platform::json::detail {

// ---- writing -----------------------------------------------------------------------------

template <class T>
void write_any(Writer& w, const T& v);

template <class T>
void write_record_fields(Writer& w, const T& v) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          // The declaration is constexpr, so its member pointer and absence policy are known for
          // each field, and keys come out in declaration order.
          constexpr auto& decl = std::get<I>(Record<T>::fields);
          const auto& member = v.*(decl.member);
          if constexpr (is_std_optional_v<std::remove_cvref_t<decltype(member)>>) {
            if (!member.has_value()) {
              if (decl.absent == Absent::null) {
                w.key(decl.key);
                w.null();
              }
              // Leaves only this field's lambda; the fold goes on to the next field.
              return;
            }
          }
          w.key(decl.key);
          write_any(w, member);
        }(),
        ...);
  }
  (std::make_index_sequence<field_count<T>()>{});
}

template <class T>
void write_any(Writer& w, const T& v) {
  // Codecs are tested first so that a custom form overrides the built-in one, and a write hook
  // wins over encode.
  if constexpr (CodecWriteHook<T>) {
    Codec<T>::write(w, v);
  } else if constexpr (CodecEncode<T>) {
    write_any(w, Codec<T>::encode(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>)
      w.signed_integer(v);
    else
      w.unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.float32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.float64(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    w.json(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (is_std_optional_v<T>) {
    if (v)
      write_any(w, *v);
    else
      w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    // The cast yields the real element type even where std::vector<bool> iterates through a proxy.
    for (const auto& e : v) write_any(w, static_cast<const typename T::value_type&>(e));
    w.end_array();
  } else if constexpr (is_std_array<T>::value || is_tuple_like<T>::value) {
    w.begin_array();
    std::apply([&](const auto&... e) { (write_any(w, e), ...); }, v);
    w.end_array();
  } else if constexpr (is_string_map<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_any(w, e);
    }
    w.end_object();
  } else if constexpr (DeclaredEnum<T>) {
    w.string(enum_text(v));
  } else if constexpr (TaggedType<T>) {
    const auto& var = variant_of(v);
    w.begin_object();
    w.key(Tagged<T>::tag);
    w.string(Tagged<T>::tags[var.index()]);
    // The fields join the object already holding the tag, giving {"type":"box",...} rather than a
    // nested object.
    std::visit([&](const auto& alt) { write_record_fields(w, alt); }, var);
    w.end_object();
  } else if constexpr (RecordType<T>) {
    w.begin_object();
    write_record_fields(w, v);
    w.end_object();
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated.
    static_assert(sizeof(T) == 0, "this type has no JSON form: declare a Record, Enum, Tagged or Codec");
  }
}

}  // namespace kestrova::platform::json::detail

namespace kestrova::platform::json {
template <class T>
void Writer::write(const T& v) {
  detail::write_any(*this, v);
}
}  // namespace kestrova::platform::json

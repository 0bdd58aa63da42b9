/*
 * Reads and writes annotations as JSON text through the platform's codecs, and gives free-form
 * attribute values a fixed key order. Values are reordered once when attributes are decoded, by
 * sorted_keys, and again as they are written, by write_sorted; both take their order from
 * ordered_members. The attributes codec at the end ties the two together, so the written text does
 * not depend on the member order held in memory.
 */
#include "kestrova/domain/annotation.hpp"

#include <vector>

#include "kestrova/platform/json.hpp"

namespace kestrova::domain::annotation {
namespace {

using platform::json::Value;
using platform::json::Writer;

// Object members in ascending byte order of their keys.
std::vector<std::pair<const std::string*, const Value*>> ordered_members(const Value& object) {
  // The pointers refer into `object`, so the list must not outlive it or be used after it changes.
  std::vector<std::pair<const std::string*, const Value*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) members.emplace_back(&it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return members;
}

void write_sorted(Writer& w, const Value& value) {
  if (value.is_object()) {
    w.begin_object();
    for (const auto& [key, member] : ordered_members(value)) {
      w.key(*key);
      write_sorted(w, *member);
    }
    w.end_object();
  } else if (value.is_array()) {
    w.begin_array();
    for (const auto& element : value) write_sorted(w, element);
    w.end_array();
  } else {
    w.json(value);
  }
}

}  // namespace

std::string_view to_text(SourceFormat format) { return platform::json::enum_text(format); }

// Only object members are reordered; array elements keep their places, since their order carries
// meaning. For example {"b":1,"a":[{"d":1,"c":2}]} is rebuilt as {"a":[{"c":2,"d":1}],"b":1}.
Value sorted_keys(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  Value out = Value::object();
  for (const auto& [key, member] : ordered_members(value)) out[*key] = sorted_keys(*member);
  return out;
}

std::string to_json(const Annotation& annotation) { return platform::json::to_compact(annotation); }

void append_json(std::string& out, const Annotation& annotation) { platform::json::append_compact(out, annotation); }

std::expected<Annotation, platform::json::Error> read_json(std::string_view text) {
  return platform::json::from_text<Annotation>(text);
}

std::expected<std::vector<Annotation>, platform::json::Error> read_json_list(std::string_view text) {
  return platform::json::from_text<std::vector<Annotation>>(text);
}

}  // namespace kestrova::domain::annotation

namespace kestrova::platform::json {

std::expected<domain::annotation::Attributes, std::string> Codec<domain::annotation::Attributes>::decode(
    Proxy&& proxy) {
  domain::annotation::Attributes out;
  for (auto& [key, value] : proxy) {
    const bool nested = value.is_object() || value.is_array();
    // Scalars have no keys to order and are moved, while nested values are rebuilt. The end hint
    // is cheapest when keys arrive in ascending order.
    out.emplace_hint(out.end(), key, nested ? domain::annotation::sorted_keys(value) : std::move(value));
  }
  return out;
}

void Codec<domain::annotation::Attributes>::write(Writer& w, const domain::annotation::Attributes& attributes) {
  w.begin_object();
  for (const auto& [key, value] : attributes) {
    w.key(key);
    // Sorting here does not rely on decode having run, so attributes set directly in code are
    // written in the same order.
    domain::annotation::write_sorted(w, value);
  }
  w.end_object();
}

}  // namespace kestrova::platform::json

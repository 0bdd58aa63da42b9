#pragma once
// Strict JSON for every file, record and command of the system.
//
// Declaring a record once gives it a reader (from text, streaming, with positions; and from a
// parsed Value, without positions) and a writer (compact, pretty, Value):
//
//   namespace json = kestrova::platform::json;
//
//   enum class Visibility : std::uint8_t { NotLabeled, Occluded, Visible };
//   struct Keypoint { double x = 0; double y = 0; Visibility visibility{}; };
//   struct Box { double x, y, width, height; };
//   struct Item {
//     ItemId id;                              // a type with a Codec (below)
//     std::vector<Keypoint> points;
//     std::optional<std::string> hash;        // optional: absent or null reads as nullopt
//     std::map<std::string, json::Value> attributes;
//     std::variant<Box, Keypoint> shape;      // tagged by "type"
//     std::uint32_t revision = 0;
//   };
//
//   template <> struct json::Enum<Visibility> {
//     static constexpr json::EnumText<Visibility> values[] = {
//         {Visibility::NotLabeled, "notLabeled"}, {Visibility::Occluded, "occluded"},
//         {Visibility::Visible, "visible"}};
//   };
//   template <> struct json::Record<Keypoint> {
//     static constexpr std::string_view name = "Keypoint";
//     static constexpr auto fields = std::tuple{json::field("x", &Keypoint::x), json::field("y", &Keypoint::y),
//                                               json::field("visibility", &Keypoint::visibility)};
//   };
//   template <> struct json::Record<Box> { ... };
//   template <> struct json::Tagged<std::variant<Box, Keypoint>> {
//     static constexpr std::string_view name = "Shape";
//     static constexpr std::string_view tag = "type";
//     static constexpr std::string_view tags[] = {"box", "keypoint"};
//   };
//   template <> struct json::Codec<ItemId> {                 // read as a checked string
//     using Proxy = std::string_view;
//     static std::expected<ItemId, std::string> decode(std::string_view text);  // message on failure
//     static std::string_view encode(const ItemId& id) { return id.text(); }
//   };
//   template <> struct json::Record<Item> {
//     static constexpr std::string_view name = "Item";
//     static constexpr auto fields = std::tuple{
//         json::field("id", &Item::id),
//         json::field("points", &Item::points).with_default(),        // absent -> empty
//         json::optional_field("hash", &Item::hash, json::Absent::omit), // or Absent::null
//         json::field("attributes", &Item::attributes).with_default(),
//         json::field("shape", &Item::shape).alias("geometry"),       // also read as "geometry"
//         json::field("revision", &Item::revision)};
//   };
//
//   std::expected<Item, json::Error> item = json::from_text<Item>(line);   // error.text():
//       // "missing field `revision` at line 1 column 57"
//   std::expected<Item, json::Error> other = json::from_value<Item>(document);  // no position
//   std::string line = json::to_compact(*item);   // {"id":"…","points":[],…}
//   std::string file = json::to_pretty(*item);    // two-space indent, no final line feed
//   json::Value value = json::to_value(*item);
//   std::expected<json::Value, json::Error> any = json::parse(text);  // free form, last key wins
//
// Supported member types: bool, every integer width (range-checked), float, double,
// std::string, json::Value, std::optional, std::vector, std::array (fixed length),
// std::pair / std::tuple (JSON arrays), std::map<std::string, T>, std::variant with a Tagged
// declaration, enumerations with an Enum declaration, records, and types with a Codec.

#include <expected>
#include <string>
#include <string_view>

#include "kestrova/platform/json_codec.hpp"
#include "kestrova/platform/json_error.hpp"
#include "kestrova/platform/json_lines.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/json_writer.hpp"

namespace kestrova::platform::json {

// Reads one value from a whole text: white space may surround it, anything else after it fails
// with "trailing characters". Errors carry " at line L column C".
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  return detail::read_text<T>(text);
}

// Converts a parsed document; errors carry no position.
template <class T>
std::expected<T, Error> from_value(const Value& value) {
  return detail::read_value<T>(value);
}

// Parses free-form JSON: our syntax errors, depth limit 128, a repeated key keeps its first place
// and its last value; integers as unsigned (or signed when negative), others as 64-bit floats.
std::expected<Value, Error> parse(std::string_view text);

template <class T>
void append_compact(std::string& out, const T& value) {
  Writer w(out, Writer::Mode::compact);
  w.write(value);
}

template <class T>
void append_pretty(std::string& out, const T& value) {
  Writer w(out, Writer::Mode::pretty);
  w.write(value);
}

template <class T>
std::string to_compact(const T& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

template <class T>
std::string to_pretty(const T& value) {
  std::string out;
  append_pretty(out, value);
  return out;
}

template <class T>
Value to_value(const T& value) {
  Value root;
  Writer w(root);
  w.write(value);
  return root;
}

}  // namespace kestrova::platform::json

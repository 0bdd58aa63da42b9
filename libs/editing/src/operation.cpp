/*
 * Turns JSON into annotation operations and conversion targets, with failures returned as text. A
 * conversion target is either a bare name or an object with one key, the name, whose value is the
 * body. Decoding checks the outer shape first, then the name, then the body; polygon alone carries
 * data and has its own reader.
 */
#include "kestrova/editing/operation.hpp"

#include <array>

namespace kestrova::editing {

std::expected<AnnotationOperation, std::string> read_operation(const platform::json::Value& value) {
  auto read = platform::json::from_value<AnnotationOperation>(value);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace kestrova::editing

namespace kestrova::platform::json {
namespace {

using editing::ConversionTarget;
// Listed in the error for an unknown name; the comparisons below spell the names out again, so a
// new target must be added in both places.
constexpr std::array<std::string_view, 4> kTargetNames = {"box", "polygon", "obb", "mask"};
constexpr std::string_view kPolygonNeedsTolerance = "invalid type: unit variant, expected struct variant";

std::expected<ConversionTarget, std::string> unit_target(std::string_view name) {
  if (name == "box") return ConversionTarget{ConversionTarget::Box{}};
  if (name == "obb") return ConversionTarget{ConversionTarget::Obb{}};
  if (name == "mask") return ConversionTarget{ConversionTarget::Mask{}};
  // The polygon target needs its object with the tolerance.
  if (name == "polygon") return std::unexpected(std::string(kPolygonNeedsTolerance));
  return std::unexpected(messages::unknown_variant(name, kTargetNames));
}

// Accepts the body as an object, {"tolerance": 2.5}, or as an array of one element, [2.5]. Other
// keys in the object are ignored.
std::expected<ConversionTarget, std::string> polygon_target(const Value& body) {
  constexpr std::string_view kExpected = "struct variant ConversionTarget::Polygon";
  // Points into `body`, and is set on every path that reaches the number check.
  const Value* tolerance = nullptr;
  if (body.is_object()) {
    for (auto it = body.cbegin(); it != body.cend(); ++it)
      if (it.key() == "tolerance") tolerance = &it.value();
    if (tolerance == nullptr) return std::unexpected(messages::missing_field("tolerance"));
  } else if (body.is_array()) {
    if (body.empty())
      return std::unexpected(messages::invalid_length(0, "struct variant ConversionTarget::Polygon with 1 element"));
    if (body.size() > 1) return std::unexpected(messages::invalid_length(body.size(), "fewer elements in array"));
    tolerance = &body[0];
  } else {
    return std::unexpected(messages::invalid_type(Unexpected::of(body), kExpected));
  }
  // Whole numbers pass too: 2 is read as 2.0. A number written as a string is refused.
  if (!tolerance->is_number()) return std::unexpected(messages::invalid_type(Unexpected::of(*tolerance), "f64"));
  return ConversionTarget{ConversionTarget::Polygon{tolerance->get<double>()}};
}

}  // namespace

// "box", {"box": null} and {"box": {}} all give the same target, while "polygon" as a bare string
// is an error.
std::expected<ConversionTarget, std::string> Codec<ConversionTarget>::decode(Value&& value) {
  if (value.is_string()) return unit_target(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::unexpected(messages::invalid_type(Unexpected::of(value), "string or map"));
  // Also rules out an empty object, so begin() below has an entry to read.
  if (value.size() != 1) return std::unexpected(messages::invalid_value(Unexpected::map(), "map with a single key"));
  const std::string& name = value.begin().key();
  const Value& body = value.begin().value();
  if (name == "polygon") return polygon_target(body);
  // The name is checked before the body, so a misspelt target is reported as unknown rather than
  // as having a wrong body.
  if (name != "box" && name != "obb" && name != "mask")
    return std::unexpected(messages::unknown_variant(name, kTargetNames));
  if (!body.is_null() && !(body.is_object() && body.empty()))
    return std::unexpected(messages::invalid_type(Unexpected::of(body), "unit variant"));
  return unit_target(name);
}

}  // namespace kestrova::platform::json

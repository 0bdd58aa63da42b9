/*
 * Describes an edit as plain data, and beside it the tables from which the JSON layer decodes that
 * data. Operations that make an annotation name an image and a class; the others name just an
 * annotation id. A conversion's target is a variant nested inside its operation and has a codec of
 * its own. A new operation needs a struct, a place in the variant, a record of its fields and a
 * tag.
 */
#pragma once
// One edit request of the annotation editor, read exactly from its JSON form: an object tagged
// by "type" (or the array form [tag, fields...]), every field required, other keys ignored.
// Validation's safe fixes build the same values in memory.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/platform/json.hpp"

namespace kestrova::editing {

// The geometry kind a conversion makes. In JSON "box", "obb", "mask", or
// {"polygon": {"tolerance": n}}.
struct ConversionTarget {
  struct Box {
    friend bool operator==(const Box&, const Box&) = default;
  };
  struct Polygon {
    double tolerance = 0.0;  // simplification of a mask outline, in pixels
    friend bool operator==(const Polygon&, const Polygon&) = default;
  };
  struct Obb {
    friend bool operator==(const Obb&, const Obb&) = default;
  };
  struct Mask {
    friend bool operator==(const Mask&, const Mask&) = default;
  };
  // Box comes first, so a default-built target, and with it a default-built ConvertGeometry, asks
  // for a box.
  std::variant<Box, Polygon, Obb, Mask> kind;
  // Equal means the same alternative with the same data: two polygon targets with tolerances 1.0
  // and 2.0 differ.
  friend bool operator==(const ConversionTarget&, const ConversionTarget&) = default;
};

// A stroke point [x, y] in image pixels.
using StrokePoint = std::pair<double, double>;

namespace operations {
struct Create {
  domain::ImageId image_id;
  // The default serves values built in memory; a JSON request must give the class even when it is
  // 0.
  domain::ClassId class_id = 0;
  domain::Geometry geometry;
};
struct UpdateGeometry {
  domain::AnnotationId annotation_id;
  domain::Geometry geometry;
};
struct UpdateClass {
  domain::AnnotationId annotation_id;
  domain::ClassId class_id = 0;
};
struct Delete {
  domain::AnnotationId annotation_id;
};
// Has no erase flag, unlike PaintMask: the stroke that starts a mask can only add to it.
struct CreateMaskWithStroke {
  domain::ImageId image_id;
  domain::ClassId class_id = 0;
  std::vector<StrokePoint> points;
  double radius = 0.0;
};
struct PaintMask {
  domain::AnnotationId annotation_id;
  // UndoEntry::PaintMask holds its points as geometry::Point, so these pairs need converting for
  // the history.
  std::vector<StrokePoint> points;
  double radius = 0.0;
  bool erase = false;
};
struct ConvertGeometry {
  domain::AnnotationId annotation_id;
  ConversionTarget target;
};
struct TranslateMask {
  domain::AnnotationId annotation_id;
  // Whole numbers, as in UndoEntry::TranslateMask; a fractional shift cannot be expressed.
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};
}  // namespace operations

struct AnnotationOperation {
  std::variant<operations::Create, operations::UpdateGeometry, operations::UpdateClass, operations::Delete,
               operations::CreateMaskWithStroke, operations::PaintMask, operations::ConvertGeometry,
               operations::TranslateMask>
      op;
};

// The operation, or the reader's message.
std::expected<AnnotationOperation, std::string> read_operation(const platform::json::Value& value);

}  // namespace kestrova::editing

namespace kestrova::platform::json {

// Takes the raw value as its proxy because the form varies: a bare string for three kinds, an
// object for a polygon.
template <>
struct Codec<editing::ConversionTarget> {
  using Proxy = Value;
  static std::expected<editing::ConversionTarget, std::string> decode(Value&& value);
};

// The alias T lets each field list below write &T::member without repeating the type. Delete, for
// example, yields a record named "Delete" with a one-element tuple. The array form has no keys, so
// the order of the fields matters there.
#define KESTROVA_OPERATION_RECORD(Type, ...)                    \
  template <>                                                   \
  struct Record<editing::operations::Type> {           \
    using T = editing::operations::Type;               \
    static constexpr std::string_view name = #Type;             \
    static constexpr auto fields = std::tuple{__VA_ARGS__};     \
  };
KESTROVA_OPERATION_RECORD(Create, field("imageId", &T::image_id), field("classId", &T::class_id),
                          field("geometry", &T::geometry))
KESTROVA_OPERATION_RECORD(UpdateGeometry, field("annotationId", &T::annotation_id), field("geometry", &T::geometry))
KESTROVA_OPERATION_RECORD(UpdateClass, field("annotationId", &T::annotation_id), field("classId", &T::class_id))
KESTROVA_OPERATION_RECORD(Delete, field("annotationId", &T::annotation_id))
KESTROVA_OPERATION_RECORD(CreateMaskWithStroke, field("imageId", &T::image_id), field("classId", &T::class_id),
                          field("points", &T::points), field("radius", &T::radius))
KESTROVA_OPERATION_RECORD(PaintMask, field("annotationId", &T::annotation_id), field("points", &T::points),
                          field("radius", &T::radius), field("erase", &T::erase))
KESTROVA_OPERATION_RECORD(ConvertGeometry, field("annotationId", &T::annotation_id), field("target", &T::target))
KESTROVA_OPERATION_RECORD(TranslateMask, field("annotationId", &T::annotation_id), field("dx", &T::dx),
                          field("dy", &T::dy))
#undef KESTROVA_OPERATION_RECORD

template <>
struct Tagged<editing::AnnotationOperation> {
  static constexpr std::string_view name = "AnnotationOperation";
  static constexpr std::string_view tag = "type";
  static constexpr auto member = &editing::AnnotationOperation::op;
  // Same order as the alternatives of `op`, with nothing else here to pair them: "paintMask" and
  // PaintMask are both at index 5. Add or move an entry in both lists together, or a tag would
  // stand for another operation.
  static constexpr std::string_view tags[] = {"create",       "updateGeometry",       "updateClass",
                                              "delete",       "createMaskWithStroke", "paintMask",
                                              "convertGeometry", "translateMask"};
};

}  // namespace kestrova::platform::json

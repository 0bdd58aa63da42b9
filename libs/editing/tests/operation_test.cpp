/*
 * Runs JSON texts through read_operation and compares what comes out: the index of the variant
 * read, plain success, or the exact error text. The cases sit in tables, and the small read helper
 * parses each text and hands it on. The first table covers the type tags, the second the presence,
 * type and range of fields, the third the nested conversion target. Error texts are compared
 * whole, so a change in wording, in the order of listed names or in how a number is printed fails
 * here.
 */
#include "kestrova/editing/operation.hpp"

#include <gtest/gtest.h>

namespace kestrova::editing {
namespace {

// The reader checks the prefix of an id: the field table passes kImg to a delete, which is refused
// because it does not start with "ann_".
const std::string kAnn = "ann_01J0000000000000000000000A";
const std::string kImg = "img_01J0000000000000000000000B";

// The parse result is dereferenced without a test, so the text must be well-formed JSON. The
// errors compared below therefore come from read_operation, not from the parser.
std::expected<AnnotationOperation, std::string> read(std::string_view text) {
  return read_operation(*platform::json::parse(text));
}

// Adds quotes but escapes nothing, which is enough for ids made of letters, digits and an
// underscore.
std::string j(const std::string& s) { return "\"" + s + "\""; }

// The last row uses the array form: the tag first, then the fields by position. The create row,
// with width 0 and height -1, shows that box sizes are not checked on reading, and the stroke row
// that an empty point list is accepted.
TEST(OperationReader, EveryTagReadsAndOthersAreRefusedListingTheEightInOrder) {
  struct Case {
    std::string text;
    // Position in the std::variant, so reordering its alternatives breaks this test even if every
    // tag still reads.
    std::size_t variant;
  } cases[] = {
      {R"({"type":"create","imageId":)" + j(kImg) + R"(,"classId":3,"geometry":{"type":"box","x":1,"y":2,"width":0,"height":-1}})", 0},
      {R"({"type":"updateGeometry","annotationId":)" + j(kAnn) + R"(,"geometry":{"type":"box","x":1,"y":2,"width":3,"height":4}})", 1},
      {R"({"type":"updateClass","annotationId":)" + j(kAnn) + R"(,"classId":0})", 2},
      {R"({"type":"delete","annotationId":)" + j(kAnn) + "}", 3},
      {R"({"type":"createMaskWithStroke","imageId":)" + j(kImg) + R"(,"classId":1,"points":[],"radius":7})", 4},
      {R"({"type":"paintMask","annotationId":)" + j(kAnn) + R"(,"points":[[1,2.5]],"radius":1,"erase":true})", 5},
      {R"({"type":"convertGeometry","annotationId":)" + j(kAnn) + R"(,"target":"box"})", 6},
      {R"({"type":"translateMask","annotationId":)" + j(kAnn) + R"(,"dx":-4,"dy":2147483647})", 7},
      {R"(["delete",)" + j(kAnn) + "]", 3},
  };
  for (const Case& c : cases) {
    auto op = read(c.text);
    // Must stop the test on failure, since the next line dereferences op. The streamed message is
    // evaluated only when the check fails, so op.error() is called only when there is an error.
    ASSERT_TRUE(op) << c.text << ": " << op.error();
    EXPECT_EQ(op->op.index(), c.variant) << c.text;
  }
  // The same order as the variant indices 0 to 7 in the table above.
  const std::string listed =
      "expected one of `create`, `updateGeometry`, `updateClass`, `delete`, `createMaskWithStroke`, `paintMask`, "
      "`convertGeometry`, `translateMask`";
  // Near misses of real tags: matching is exact in case and spelling. The annotationId is valid,
  // so only the tag can be at fault.
  for (const char* tag : {"Create", "update_geometry", "DELETE"}) {
    auto op = read(std::string(R"({"type":")") + tag + R"(","annotationId":")" + kAnn + "\"}");
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error(), "unknown variant `" + std::string(tag) + "`, " + listed);
  }
}

// Numbers are tested at their edges: 4294967295 reads as u32 and 4294967296 does not, while
// -2147483649 and 2147483648 lie one step outside i32. A wrong kind of number is a type error, so
// 3.0 is refused although whole, but -1 is an integer and so a value error. In the array form the
// tag is not counted: ["delete"] has length 0, and an id followed by 1 has length 2.
TEST(OperationReader, FieldsAreExactRequiredAndTyped) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      // Extra keys, even another operation's fields, are ignored.
      {R"({"type":"delete","annotationId":)" + j(kAnn) + R"(,"classId":"x","nonsense":[1]})", ""},
      {R"({"type":"paintMask","annotationId":)" + j(kAnn) + R"(,"points":[],"radius":1})", "missing field `erase`"},
      {R"({"annotationId":)" + j(kAnn) + "}", "missing field `type`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("delete")", "invalid type: string \"delete\", expected internally tagged enum AnnotationOperation"},
      {R"({"type":"updateClass","annotationId":)" + j(kAnn) + R"(,"classId":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"type":"updateClass","annotationId":)" + j(kAnn) + R"(,"classId":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"updateClass","annotationId":)" + j(kAnn) + R"(,"classId":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"updateClass","annotationId":)" + j(kAnn) + R"(,"classId":4294967295})", ""},
      {R"({"type":"updateClass","annotationId":)" + j(kAnn) + R"(,"classId":"3"})",
       "invalid type: string \"3\", expected u32"},
      {R"({"type":"translateMask","annotationId":)" + j(kAnn) + R"(,"dx":1.5,"dy":0})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"type":"translateMask","annotationId":)" + j(kAnn) + R"(,"dx":-2147483649,"dy":0})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"translateMask","annotationId":)" + j(kAnn) + R"(,"dx":0,"dy":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"paintMask","annotationId":)" + j(kAnn) + R"(,"points":[[1,2,3]],"radius":1,"erase":false})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"type":"paintMask","annotationId":)" + j(kAnn) + R"(,"points":[[1]],"radius":1,"erase":false})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"type":"paintMask","annotationId":)" + j(kAnn) + R"(,"points":[[1,2]],"radius":1,"erase":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"type":"delete","annotationId":)" + j(kImg) + "}",
       "invalid id: expected prefix 'ann_', got '" + kImg + "'"},
      {R"(["delete"])", "invalid length 0, expected struct variant AnnotationOperation::Delete with 1 element"},
      {R"(["delete",)" + j(kAnn) + ",1]", "invalid length 2, expected 1 element in sequence"},
      {R"([])", "missing field `type`"},
  };
  for (const Case& c : cases) {
    auto op = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(op) << c.text << ": " << op.error();
    } else {
      // Has to end the test when op holds a value, because error() may not be called on it then.
      ASSERT_FALSE(op) << c.text;
      EXPECT_EQ(op.error(), c.error) << c.text;
    }
  }
  // Whole numbers are accepted where a double is wanted, so 7 gives 7.0 and -3 gives -3.0. The
  // reverse does not hold, as the 3.0 row for classId shows.
  auto radius = read(R"({"type":"createMaskWithStroke","imageId":)" + j(kImg) + R"(,"classId":1,"points":[[0.5,-3]],"radius":7})");
  ASSERT_TRUE(radius);
  const auto& stroke = std::get<operations::CreateMaskWithStroke>(radius->op);
  EXPECT_EQ(stroke.radius, 7.0);
  EXPECT_EQ(stroke.points, (std::vector<StrokePoint>{{0.5, -3.0}}));
}

// A target is a bare name or a map with exactly one key. The kinds without data take null or {} as
// the value, but not 1. A polygon needs its tolerance, so its bare name is refused; the value may
// also come by position, [3] giving 3.0.
TEST(OperationReader, ConversionTargets) {
  struct Case {
    std::string target;
    std::optional<ConversionTarget> read;  // none: refused
    std::string error = "";
  } cases[] = {
      {R"("box")", ConversionTarget{ConversionTarget::Box{}}},
      {R"("obb")", ConversionTarget{ConversionTarget::Obb{}}},
      {R"("mask")", ConversionTarget{ConversionTarget::Mask{}}},
      {R"({"box":null})", ConversionTarget{ConversionTarget::Box{}}},
      {R"({"mask":{}})", ConversionTarget{ConversionTarget::Mask{}}},
      {R"({"polygon":{"tolerance":1}})", ConversionTarget{ConversionTarget::Polygon{1.0}}},
      {R"({"polygon":{"tolerance":0.25,"other":true}})", ConversionTarget{ConversionTarget::Polygon{0.25}}},
      {R"({"polygon":[3]})", ConversionTarget{ConversionTarget::Polygon{3.0}}},
      {R"("polygon")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"({"polygon":{}})", std::nullopt, "missing field `tolerance`"},
      {R"({"box":null,"mask":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"box":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"("circle")", std::nullopt, "unknown variant `circle`, expected one of `box`, `polygon`, `obb`, `mask`"},
      {R"({"Box":null})", std::nullopt, "unknown variant `Box`, expected one of `box`, `polygon`, `obb`, `mask`"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected string or map"},
  };
  for (const Case& c : cases) {
    // The target is pasted in as raw JSON, which is why names in the table carry their own quotes
    // and 7 arrives as a number.
    auto op = read(R"({"type":"convertGeometry","annotationId":)" + j(kAnn) + R"(,"target":)" + c.target + "}");
    if (c.read) {
      ASSERT_TRUE(op) << c.target << ": " << op.error();
      EXPECT_EQ(std::get<operations::ConvertGeometry>(op->op).target, *c.read) << c.target;
    } else {
      ASSERT_FALSE(op) << c.target;
      EXPECT_EQ(op.error(), c.error) << c.target;
    }
  }
}

}  // namespace
}  // namespace kestrova::editing

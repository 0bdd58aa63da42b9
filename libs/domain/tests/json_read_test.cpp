// What the readers refuse, with which texts, and what they take unchanged.

#include <gtest/gtest.h>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/geometry.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/platform/json.hpp"

namespace {

namespace json = kestrova::platform::json;
using namespace kestrova::domain;
using namespace std::chrono;

// Returns a marker for success, so accepted and refused inputs can be checked with the same
// comparison. The marker cannot be confused with the reader messages listed in these tests.
template <class T>
std::string read_error(std::string_view text) {
  auto value = json::from_text<T>(text);
  return value ? std::string("<accepted>") : value.error().message();
}

// The tests put a kind prefix in front of this shared ULID, so an id of the wrong kind differs
// from a valid one in its prefix alone.
const std::string kId = "01HZX3K7QW5V8M2N4P6R9T0ABC";

// An annotation line with `extra` spliced in before the closing brace and `drop` keys left out.
std::string annotation_line(std::string extra = "", std::vector<std::string> drop = {}) {
  // A vector of pairs keeps the keys in this order. The values are raw JSON, so string values
  // bring their own quotes.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"id", "\"ann_" + kId + "\""},
      {"imageId", "\"img_" + kId + "\""},
      {"classId", "3"},
      {"geometry", R"({"type":"box","x":1,"y":2,"width":3,"height":4})"},
      {"sourceFormat", "\"native\""},
      {"createdBy", "\"usr_" + kId + "\""},
      {"updatedBy", "\"usr_" + kId + "\""},
      {"revision", "0"}};
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // Names are matched exactly, so a misspelt entry in drop removes nothing and the member stays
    // in the line.
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    // Until the first member is added, out holds just the opening brace, so a size above 1 means
    // that a comma is due. This stays right when the first members are dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  // Extra text goes last. To replace a member, name it in drop and give the new one in extra;
  // giving it without dropping the old one yields a repeated key, which the duplicate field cases
  // rely on.
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

// Works like annotation_line. The members cover the required keys only; qcTags, contentHash and
// approvedAt are left out, so a test can add them through extra without dropping anything.
std::string image_line(std::string extra = "", std::vector<std::string> drop = {}) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"id", "\"img_" + kId + "\""}, {"relativePath", "\"a.jpg\""},      {"width", "640"}, {"height", "480"},
      {"split", "\"train\""},        {"workflowStatus", "\"approved\""}, {"revision", "0"}};
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

struct ReadCase {
  std::string text;
  std::string message;  // "<accepted>" when the read succeeds
};

TEST(IdJson, StringsOnlyAndCheckedText) {
  EXPECT_EQ(read_error<ImageId>("5"), "invalid type: integer `5`, expected a string");
  // A failed id check inside JSON keeps the domain error's own wording, the same text that
  // ImageId::parse gives.
  EXPECT_EQ(read_error<ImageId>("\"prj_" + kId + "\""), "invalid id: expected prefix 'img_', got 'prj_" + kId + "'");
  EXPECT_EQ(read_error<ReviewSetId>("\"rset_" + kId + "\""), "<accepted>");
  EXPECT_EQ(json::to_compact(ImageId::parse("img_" + kId).value()), "\"img_" + kId + "\"");
  EXPECT_EQ(read_error<ClassId>("0"), "<accepted>");
  // Class ids are plain unsigned 32-bit numbers without a prefix: 4294967295 is 2^32 - 1, the
  // largest that fits, and the next value is refused.
  EXPECT_EQ(read_error<ClassId>("4294967295"), "<accepted>");
  EXPECT_EQ(read_error<ClassId>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  // These two fix the refusal but not its wording, so the message may change without breaking the
  // test.
  EXPECT_NE(read_error<ClassId>("-1"), "<accepted>");
  EXPECT_NE(read_error<ClassId>("1.5"), "<accepted>");
}

TEST(ErrorEnvelopeJson, ExactlyThreeKeysInOrder) {
  auto envelope = ErrorEnvelope::make("project.cancelled", "opening this project was cancelled");
  EXPECT_EQ(envelope.to_json_text(), R"({"code":"project.cancelled","message":"opening this project was cancelled",)"
                                R"("correlationId":")" +
                                    envelope.correlation_id + "\"}");
  // The generic value has to keep the key order as well. Sorted keys would put correlationId
  // before message, which the walk with the iterator would catch.
  auto value = json::to_value(envelope);
  // Stops the test if a key is missing, as the iterator steps below would otherwise run past the
  // end.
  ASSERT_EQ(value.size(), 3u);
  auto it = value.begin();
  EXPECT_EQ((it++).key(), "code");
  EXPECT_EQ((it++).key(), "message");
  EXPECT_EQ(it.key(), "correlationId");
}

TEST(GeometryJson, ReadFailures) {
  // Structural faults are reported by the bare field name, even deep inside rings or points. The
  // two spellings angle_deg and angleDeg fill one field, so using both counts as a duplicate, and
  // messages name it angleDeg. Quoted numbers and null are refused where a number belongs, not
  // converted.
  const ReadCase cases[] = {
      {R"({"type":"box","x":1,"y":2,"width":3})", "missing field `height`"},
      {R"({"type":"circle","r":1})",
       "unknown variant `circle`, expected one of `box`, `orientedBox`, `polygon`, `mask`, `keypoints`"},
      {R"({"x":1,"y":2,"width":3,"height":4})", "missing field `type`"},
      {R"({"type":"box","type":"box","x":1,"y":2,"width":3,"height":4})", "duplicate field `type`"},
      {R"({"type":"orientedBox","cx":1,"cy":2,"width":3,"height":4,"angle_deg":30,"angleDeg":30})",
       "duplicate field `angleDeg`"},
      {R"({"type":"orientedBox","cx":1,"cy":2,"width":3,"height":4})", "missing field `angleDeg`"},
      {R"({"type":"mask","width":1,"height":1})", "missing field `maskRef`"},
      {R"({"type":"mask","maskRef":{"maskId":"m"},"width":1,"height":1})", "missing field `revision`"},
      {R"({"type":"keypoints","points":[{"x":1,"y":2}]})", "missing field `visibility`"},
      {R"({"type":"polygon","rings":[[{"x":1}]]})", "missing field `y`"},
      {R"({"type":"keypoints","points":[{"x":1,"y":2,"visibility":"hidden"}]})",
       "unknown variant `hidden`, expected one of `notLabeled`, `occluded`, `visible`"},
      {R"({"type":"box","x":"1","y":2,"width":3,"height":4})", "invalid type: string \"1\", expected f64"},
      {R"({"type":"box","x":null,"y":2,"width":3,"height":4})", "invalid type: null, expected f64"},
      {R"({"type":"polygon","rings":{}})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Geometry>(c.text), c.message) << c.text;

  // Refused numbers: the wording is the reader's, the refusal is what matters.
  for (const char* text : {R"({"type":"keypoints","points":[{"x":1,"y":2,"visibility":2}]})",
                           R"({"type":"mask","maskRef":{"maskId":"m","revision":0},"width":512.0,"height":1})",
                           R"({"type":"mask","maskRef":{"maskId":"m","revision":-1},"width":512,"height":1})",
                           R"({"type":"mask","maskRef":{"maskId":"m","revision":0},"width":4294967296,"height":1})",
                           R"({"type":"mask","maskRef":{"maskId":"m","revision":0},"width":5e2,"height":1})"})
    EXPECT_NE(read_error<Geometry>(text), "<accepted>") << text;
}

TEST(GeometryJson, AliasesExtraKeysAndIntegers) {
  // The type key comes after angle_deg here, so the reader has to cope with fields that arrive
  // before it knows the variant.
  auto obb = json::from_text<Geometry>(R"({"angle_deg":30,"type":"orientedBox","cx":1,"cy":2,"width":3,"height":4})");
  ASSERT_TRUE(obb);
  EXPECT_EQ(obb->get_if<geometry::OrientedBox>()->angle_deg, 30.0);
  // Unknown keys are ignored both beside the type and inside a point.
  auto kp = json::from_text<Geometry>(
      R"({"type":"keypoints","label":1,"points":[{"x":3,"y":4,"visibility":"visible","label":"nose"}]})");
  ASSERT_TRUE(kp);
  EXPECT_EQ(*kp, Geometry(geometry::Keypoints{{{3.0, 4.0, geometry::KeypointVisibility::Visible}}}));
  // Coordinates given as integers are written with a decimal part, so a file with "x":1 comes back
  // as "x":1.0.
  EXPECT_EQ(json::to_compact(Geometry(geometry::Box{1, 2, 3, 4})),
            R"({"type":"box","x":1.0,"y":2.0,"width":3.0,"height":4.0})");
  // The constructors' checks do not run on reading.
  EXPECT_TRUE(json::from_text<Geometry>(R"({"type":"box","x":0,"y":0,"width":-1,"height":0})"));
}

TEST(AnnotationJson, ReadFailuresCarryTheirPlace) {
  // The attributes key may be absent, but null does not stand for absent and is refused.
  const std::string attrs_null = annotation_line(R"("attributes":null)");
  // When several members are missing, the error names the first in the record's order, not in the
  // order of the drop list: without revision and id it names id. 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit revision can hold.
  const ReadCase cases[] = {
      {attrs_null, "invalid type: null, expected a map"},
      {annotation_line(R"("createdBy":null)", {"createdBy"}), "invalid type: null, expected a string"},
      {annotation_line("", {"revision", "id"}), "missing field `id`"},
      {annotation_line("", {"revision"}), "missing field `revision`"},
      {annotation_line("", {"geometry", "sourceFormat"}), "missing field `geometry`"},
      {annotation_line(R"("classId":4)"), "duplicate field `classId`"},
      {annotation_line(R"("sourceFormat":"Native")", {"sourceFormat"}),
       "unknown variant `Native`, expected one of `yoloDetection`, `yoloSegmentation`, `yoloPose`, `yoloObb`, "
       "`cocoDetection`, `cocoPolygon`, `native`"},
      {annotation_line(R"("classId":4294967296)", {"classId"}), "invalid value: integer `4294967296`, expected u32"},
      {annotation_line(R"("classId":-1)", {"classId"}), "invalid value: integer `-1`, expected u32"},
      {annotation_line(R"("id":"img_)" + kId + "\"", {"id"}),
       "invalid id: expected prefix 'ann_', got 'img_" + kId + "'"},
      {annotation_line(R"("revision":18446744073709551616)", {"revision"}), "<refused>"},
      {annotation_line(R"("geometry":{"type":"box","x":1,"y":2,"width":3})", {"geometry"}), "missing field `height`"},
      {annotation_line() + " {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto value = annotation::read_json(c.text);
    ASSERT_FALSE(value) << c.text;
    // The marker <refused> is for a case where the failure and its position matter but the wording
    // is left open.
    if (c.message != "<refused>") {
      EXPECT_EQ(value.error().message(), c.message) << c.text;
    }
    // Each refusal must say where it happened, including an id with a wrong prefix and text after
    // the closing brace. The inputs are single lines, and lines count from 1.
    EXPECT_TRUE(value.error().has_position()) << c.text;
    EXPECT_EQ(value.error().line(), 1u);
  }
}

TEST(AnnotationJson, AttributesAreSortedAndLastKeyWins) {
  // The line ending may stay on the text. The unknown keys label and classId2 are skipped and must
  // not end up in the attributes.
  auto plain = annotation::read_json(annotation_line(R"("label":"cat","classId2":[1])") + "\r\n");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->attributes.empty());
  // Attributes that were absent on reading are written as an empty object, and the integer
  // coordinates gain their decimal part.
  const std::string written = annotation::to_json(*plain);
  EXPECT_NE(
      written.find(
          R"("geometry":{"type":"box","x":1.0,"y":2.0,"width":3.0,"height":4.0},"attributes":{},"sourceFormat":"native")"),
      std::string::npos)
      << written;
  EXPECT_EQ(written.find("label"), std::string::npos);

  // Sorting reaches every depth, including objects inside arrays, while array elements keep their
  // order. Within attributes a repeated key is allowed and the last value wins, so "a" gives 2; a
  // repeated key of the record itself, such as classId, is an error.
  auto sorted = annotation::read_json(annotation_line(R"("attributes":{"b":{"y":1,"x":[{"q":1,"p":2}]},"a":1,"a":2})"));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(json::to_compact(sorted->attributes), R"({"a":2,"b":{"x":[{"p":2,"q":1}],"y":1}})");

  // Values set in any order are written in byte order.
  Annotation made = *sorted;
  made.attributes.clear();
  // Byte order puts capitals before small letters, so "Z" precedes "z" and "B" precedes "a".
  made.attributes["z"] = json::Value::parse(R"({"b":1,"B":2,"a":{"d":0,"c":0}})");
  made.attributes["Z"] = 1.5;
  EXPECT_EQ(json::to_compact(made.attributes), R"({"Z":1.5,"z":{"B":2,"a":{"c":0,"d":0},"b":1}})");
}

TEST(AnnotationJson, ListsAndLargeNumbers) {
  // 18446744073709551615 is 2^64 - 1, the largest revision. It would lose digits if it passed
  // through a double, so the exact value is checked after reading and again in the written text.
  auto list = annotation::read_json_list("[" + annotation_line(R"("revision":18446744073709551615)", {"revision"}) +
                                         "," + annotation_line() + "]");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].revision, 18446744073709551615u);
  // The closing brace in the search text also pins revision as the last key written.
  EXPECT_NE(annotation::to_json((*list)[0]).find(R"("revision":18446744073709551615})"), std::string::npos);
}

TEST(ImageRecordJson, ReadFailures) {
  // Enum texts are matched exactly, without short forms or other capitals, so "val" and "Approved"
  // fail and the message lists the accepted texts. A tag needs its kind even when a label is
  // given, and a label is required for the kind other. As with attributes, null is not taken as an
  // empty qcTags list.
  const ReadCase cases[] = {
      {image_line("", {"revision"}), "missing field `revision`"},
      {image_line("", {"id", "split"}), "missing field `id`"},
      {image_line(R"("split":"test")"), "duplicate field `split`"},
      {image_line(R"("split":"val")", {"split"}),
       "unknown variant `val`, expected one of `train`, `validation`, `test`, `unassigned`"},
      {image_line(R"("workflowStatus":"Approved")", {"workflowStatus"}),
       "unknown variant `Approved`, expected one of `unreviewed`, `inReview`, `approved`, `needsChanges`, `skipped`, "
       "`conflict`"},
      {image_line(R"("qcTags":null)"), "invalid type: null, expected a sequence"},
      {image_line(R"("qcTags":[{"kind":"other"}])"), "missing field `label`"},
      {image_line(R"("qcTags":[{"label":"x"}])"), "missing field `kind`"},
      {image_line(R"("qcTags":[{"kind":"blurry","kind":"blurry"}])"), "duplicate field `kind`"},
      {image_line(R"("qcTags":[{"kind":"other","label":"a","label":"b"}])"), "duplicate field `label`"},
      {image_line(R"("qcTags":[{"kind":"Blurry"}])"),
       "unknown variant `Blurry`, expected one of `blurry`, `missingAnnotation`, `wrongClass`, `badPolygon`, "
       "`duplicate`, `classAmbiguity`, `other`"},
      {image_line(R"("approvedAt":"yesterday")"), "input contains invalid characters"},
      {image_line(R"("width":-1)", {"width"}), "invalid value: integer `-1`, expected u32"},
      {image_line() + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto value = image::read_json(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error().message(), c.message) << c.text;
    EXPECT_TRUE(value.error().has_position()) << c.text;
  }
}

TEST(ImageRecordJson, OptionalKeysAndTimes) {
  // For contentHash and approvedAt, null means the same as absent, and neither key is written
  // back. The unknown notes key is dropped, while the absent qcTags list is written as an empty
  // one.
  auto minimal = image::read_json(image_line(R"("contentHash":null,"approvedAt":null,"notes":{"a":[1]})"));
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->content_hash || minimal->approved_at);
  EXPECT_EQ(image::to_json(*minimal), R"({"id":"img_)" + kId +
                                          R"(","relativePath":"a.jpg","width":640,"height":480,"split":"train",)"
                                          R"("workflowStatus":"approved","qcTags":[],"revision":0})");

  // Wraps a time in an image line and returns what was read. A failed read is reported with the
  // text and gives an empty optional, so the comparison fails without touching a missing record.
  auto at = [&](const std::string& text) {
    auto record = image::read_json(image_line(R"("approvedAt":")" + text + "\""));
    EXPECT_TRUE(record) << text;
    return record ? record->approved_at : std::nullopt;
  };
  const auto ten = sys_days{2024y / May / 1} + 10h;
  // The offset is removed on reading: 12:00 at +02:00 is 10:00 UTC. The next case shows that a
  // space for the T and a small z are accepted too.
  EXPECT_EQ(at("2024-05-01T12:00:00+02:00"), ten);
  EXPECT_EQ(at("2024-05-01 10:00:00z"), ten);

  ImageRecord record = *minimal;
  auto written_at = [&](nanoseconds extra) {
    record.approved_at = ten + extra;
    std::string line = image::to_json(record);
    // The searched text "approvedAt":" has 14 characters with its quotes and colon, so start lands
    // on the first character of the time, and the next quote ends it.
    auto start = line.find("\"approvedAt\":\"") + 14;
    return line.substr(start, line.find('"', start) - start);
  };
  // Fractions are written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives
  // .120 with its final zero, and 123456000 ns gives .123456.
  EXPECT_EQ(written_at(0ns), "2024-05-01T10:00:00Z");
  EXPECT_EQ(written_at(120000000ns), "2024-05-01T10:00:00.120Z");
  EXPECT_EQ(written_at(123456789ns), "2024-05-01T10:00:00.123456789Z");
  EXPECT_EQ(written_at(123456000ns), "2024-05-01T10:00:00.123456Z");
}

TEST(QcTagJson, LabelsAreTakenAsWritten) {
  auto tags =
      json::from_text<std::vector<QcTag>>(R"([{"kind":"blurry","label":"x"},{"label":" Glare","kind":"other"}])");
  ASSERT_TRUE(tags);
  // Reading keeps the space in " Glare", since trimming belongs to QcTag::normalized and is not
  // run here. The label on the built-in kind is dropped, and the order of kind and label does not
  // matter.
  EXPECT_EQ(*tags, (std::vector<QcTag>{QcTag::Kind::Blurry, QcTag::other(" Glare")}));
  EXPECT_EQ((*tags)[1].key(), "other: Glare");
  EXPECT_EQ(json::to_compact(*tags), R"([{"kind":"blurry"},{"kind":"other","label":" Glare"}])");
}

TEST(ProjectJson, ClassesPoseSchemasAndCapabilities) {
  EXPECT_EQ(read_error<ClassDef>(R"({"id":1,"name":"a"})"), "missing field `color`");
  // Reading straight from text refuses the repeated key, in contrast to the document parsed below.
  EXPECT_EQ(read_error<ClassDef>(R"({"id":1,"name":"a","color":"red","name":"b"})"), "duplicate field `name`");
  // A document parsed whole keeps the last value of a repeated key.
  auto document = json::parse(R"({"id":1,"name":"a","color":"red","name":"b","extra":true})");
  ASSERT_TRUE(document);
  auto from_document = json::from_value<ClassDef>(*document);
  ASSERT_TRUE(from_document);
  EXPECT_EQ(*from_document, (ClassDef{1, "b", "red"}));

  EXPECT_EQ(read_error<PoseSchema>(R"({"keypointCount":1,"labels":["a"]})"), "missing field `edges`");
  // An edge is an array of exactly two non-negative indices, so one entry, three entries and a
  // negative one are all refused.
  EXPECT_NE(read_error<PoseSchema>(R"({"keypointCount":1,"labels":["a"],"edges":[[0,1,2]]})"), "<accepted>");
  EXPECT_NE(read_error<PoseSchema>(R"({"keypointCount":1,"labels":["a"],"edges":[[0]]})"), "<accepted>");
  EXPECT_NE(read_error<PoseSchema>(R"({"keypointCount":1,"labels":["a"],"edges":[[0,-1]]})"), "<accepted>");
  // Reading does not run the checks of PoseSchema::make: 17 keypoints with two labels and an edge
  // to index 99 are accepted. Code that needs a consistent schema cannot take that from a
  // successful read.
  auto unchecked = json::from_text<PoseSchema>(R"({"keypointCount":17,"labels":["a","b"],"edges":[[0,99]]})");
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->labels.size(), 2u);

  // Capabilities have their own texts: an oriented box is "obb" here but "orientedBox" as a
  // geometry type.
  EXPECT_EQ(read_error<Capability>("\"Box\""),
            "unknown variant `Box`, expected one of `box`, `polygon`, `mask`, `keypoints`, `obb`");
  EXPECT_EQ(read_error<Capability>("\"obb\""), "<accepted>");
}

}  // namespace

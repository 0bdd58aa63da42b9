/*
 * Feeds JSON text to the detection and polygon readers and checks what they return, with no files
 * or images involved. Two levels of fault are kept apart: bad syntax, a bad top level or a bad
 * category fails the whole text with a message, while an image or annotation that does not fit its
 * record is only marked malformed in its place. `keep_good` then takes the marked lists, returns
 * the good records and turns each malformed element into a diagnostic, which the last test checks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/formats/coco/polygon.hpp"

namespace kestrova::formats::coco {
namespace {

using detection::parse_coco_detection_file;
using polygon::parse_coco_polygon_file;

// Success gives a marker that equals none of the expected messages, so a text that parses by
// mistake fails the comparison with a readable value.
std::string detection_error(std::string_view text) {
  auto parsed = parse_coco_detection_file(text);
  return parsed ? std::string("<parsed>") : parsed.error();
}

struct FileFault {
  // This becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::string text;
  std::string message;
};

// It adds nothing to its base; a parameterized test needs a class of its own to attach the table
// to.
class DetectionFileFaults : public ::testing::TestWithParam<FileFault> {};

// The whole message is compared, line and column included, so a reader that stops one character
// earlier or later fails here.
TEST_P(DetectionFileFaults, FailTheWholeFileWithTheReadersMessageAndPlace) {
  EXPECT_EQ(detection_error(GetParam().text), GetParam().message);
}

// Inside the document, the list and the element, these 127 levels are more than enough to pass the
// limit. The text before them is 48 characters long and has three levels open, so the 125th
// bracket opens level 128 at column 173, where the error is expected.
const std::string kDeep = std::string(127, '[') + std::string(127, ']');

// A missing key is known only at the closing brace, so its column is that of the brace: 33 in a
// text of 33 characters. With several keys missing, "images" is named first. Faults of a
// category's shape are in this table because they fail the file. A syntax fault does so even
// inside an image whose "id" is already wrong or under a key that is skipped, so skipped values
// must still be read through.
INSTANTIATE_TEST_SUITE_P(
    Table, DetectionFileFaults,
    ::testing::Values(
        FileFault{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        FileFault{"ByteOrderMark", "\xEF\xBB\xBF{\"images\":[],\"annotations\":[],\"categories\":[]}",
                  "expected value at line 1 column 1"},
        FileFault{"TopLevelNumber", "5", "invalid type: integer `5`, expected struct CocoDetectionFileRaw at line 1 column 1"},
        FileFault{"TopLevelShortArray", "[[], []]",
                  "invalid length 2, expected struct CocoDetectionFileRaw with 3 elements at line 1 column 8"},
        FileFault{"TopLevelFourthValue", "[[], [], [], []]", "trailing characters at line 1 column 14"},
        FileFault{"MissingCategories", "{\"images\": [], \"annotations\": []}",
                  "missing field `categories` at line 1 column 33"},
        FileFault{"MissingImagesNamedFirst", "{\"annotations\": []}", "missing field `images` at line 1 column 19"},
        FileFault{"ListTwice", "{\"images\": [], \"images\": [], \"annotations\": [], \"categories\": []}",
                  "duplicate field `images` at line 1 column 23"},
        FileFault{"ListNotArray", "{\"images\": {}, \"annotations\": [], \"categories\": []}",
                  "invalid type: map, expected a sequence at line 1 column 11"},
        FileFault{"CategoryNotRecord", "{\"images\": [], \"annotations\": [], \"categories\": [3]}",
                  "invalid type: integer `3`, expected struct CocoCategoryRaw at line 1 column 50"},
        FileFault{"CategoryShortArray", "{\"images\": [], \"annotations\": [], \"categories\": [[1]]}",
                  "invalid length 1, expected struct CocoCategoryRaw with 2 elements at line 1 column 52"},
        FileFault{"CategoryIdString",
                  "{\"images\": [], \"annotations\": [], \"categories\": [{\"id\": \"1\", \"name\": \"a\"}]}",
                  "invalid type: string \"1\", expected i64 at line 1 column 59"},
        FileFault{"CategoryIdBeyondI64",
                  "{\"images\": [], \"annotations\": [], \"categories\": [{\"id\": 9223372036854775808, \"name\": \"a\"}]}",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 75"},
        FileFault{"CategoryWithoutName", "{\"images\": [], \"annotations\": [], \"categories\": [{\"id\": 1}]}",
                  "missing field `name` at line 1 column 58"},
        FileFault{"CategoryNameTwice",
                  "{\"images\": [], \"annotations\": [], \"categories\": [{\"id\": 1, \"name\": \"a\", \"name\": \"b\"}]}",
                  "duplicate field `name` at line 1 column 78"},
        FileFault{"CategoryNameNotString",
                  "{\"images\": [], \"annotations\": [], \"categories\": [{\"id\": 1, \"name\": 2}]}",
                  "invalid type: integer `2`, expected a string at line 1 column 68"},
        FileFault{"SyntaxInsideAnnotation",
                  "{\"images\": [], \"annotations\": [{\"image_id\": 1 \"category_id\": 2}], \"categories\": []}",
                  "expected `,` or `}` at line 1 column 47"},
        FileFault{"SyntaxInsideMalformedImage",
                  "{\"images\": [{\"id\": \"x\", \"file_name\": 3, \"extra\": [1,]}], \"annotations\": [], \"categories\": []}",
                  "trailing comma at line 1 column 53"},
        FileFault{"SyntaxInsideSkippedValue",
                  "{\"info\": {\"a\": tru}, \"images\": [], \"annotations\": [], \"categories\": []}",
                  "expected ident at line 1 column 19"},
        FileFault{"TrailingCharacters", "{\"images\": [], \"annotations\": [], \"categories\": []} x",
                  "trailing characters at line 1 column 53"},
        FileFault{"NestedTooDeepInsideAnElement",
                  "{\"images\": [{\"id\": 1, \"file_name\": \"a\", \"deep\": " + kDeep + "}], \"annotations\": [], \"categories\": []}",
                  "recursion limit exceeded at line 1 column 173"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CocoFileReading, NestingCountsFromTheTopLevelValueUpTo127) {
  // The document, the list and the element make three levels.
  const auto with_depth = [](int levels) {
    // The three outer levels are taken off, so 127 levels need 124 brackets and 128 need 125. A
    // caller must ask for at least 3, as the subtraction would otherwise give a negative length.
    return R"({"images": [{"id": 1, "file_name": "a", "deep": )" + std::string(levels - 3, '[') +
           std::string(levels - 3, ']') + R"(}], "annotations": [], "categories": []})";
  };
  // The deepest allowed text must not only parse: the element with the nested value must also
  // count as well-formed, since "deep" is a key its record does not use.
  auto ok = parse_coco_detection_file(with_depth(127));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->images[0].well_formed());
  // Only the start of the message is compared, as the column is already pinned by the table above.
  EXPECT_EQ(detection_error(with_depth(128)).rfind("recursion limit exceeded at line 1", 0), 0u);
}

TEST(CocoFileReading, ACategoryNameTheProjectFileCouldNotHoldRefusesTheFile) {
  // The long name is in the second category, so a check of the first one alone would not pass.
  const auto with_name = [](std::size_t bytes) {
    return R"({"images": [], "annotations": [], "categories": [{"id": 1, "name": "a"}, {"id": 2, "name": ")" +
           std::string(bytes, 'n') + R"("}]})";
  };
  // 1024 bytes is the last length accepted and 1025 the first refused. Both readers have to agree
  // on it, and the message is compared whole: unlike the syntax errors it carries no line or
  // column.
  auto longest = parse_coco_detection_file(with_name(1024));
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(longest->categories.at(1).name.size(), 1024u);
  EXPECT_TRUE(parse_coco_polygon_file(with_name(1024)));
  EXPECT_EQ(detection_error(with_name(1025)), "class name is longer than 1024 bytes");
  auto polygon = parse_coco_polygon_file(with_name(1025));
  ASSERT_FALSE(polygon);
  EXPECT_EQ(polygon.error(), "class name is longer than 1024 bytes");
}

TEST(CocoFileReading, ThreeEmptyListsAndTheKeysCommonFilesCarryReadAsNothing) {
  // The last text gives the lists by position instead of by key: images, annotations, categories.
  // A category in that form is likewise its id and then its name.
  for (const std::string& text : {
           std::string(R"({"images": [], "annotations": [], "categories": []})"),
           std::string(R"({"info": {"year": 2017}, "licenses": [{"id": 1}], "images": [], "annotations": [],
               "categories": [{"id": 1, "name": "a", "supercategory": "x"}]})"),
           std::string(R"({"info": null, "images": [], "annotations": [], "categories": []})"),
           std::string(R"([[], [], [[1, "a"]]])"),
       }) {
    auto parsed = parse_coco_detection_file(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_TRUE(parsed->images.empty());
    EXPECT_TRUE(parsed->annotations.empty());
  }
}

// A table of image elements: well-formed (with the record) or malformed.
struct ImageCase {
  const char* element;
  // Empty means that the element must be marked malformed while the rest of the file is still
  // read.
  std::optional<polygon::CocoImageRaw> record;
};

// The record's fields can also come as an array in the order id, file name, width, height. The
// last two may be left out, so two to four values fit, while one or five do not.
TEST(CocoFileReading, ImageElementsFitTheirRecordOrAreMarkedMalformed) {
  // An id must be written as an integer within 64 signed bits: 9223372036854775807 fits and one
  // more does not, and 1.0 and 1e3 are refused although their values are whole. Keys are
  // case-sensitive, so "File_name" leaves the name missing. A null width counts as not given, but
  // a width in quotes is a fault.
  const std::vector<ImageCase> cases = {
      {R"({"id": 1, "file_name": "a.jpg"})", polygon::CocoImageRaw{1, "a.jpg", {}, {}}},
      {R"({"id": 1, "file_name": "a.jpg", "width": null, "height": null})", polygon::CocoImageRaw{1, "a.jpg", {}, {}}},
      {R"({"id": -4, "file_name": "a.jpg", "width": 640, "height": 480.5, "license": 3})",
       polygon::CocoImageRaw{-4, "a.jpg", 640.0, 480.5}},
      {R"({"id": 9223372036854775807, "file_name": "b"})", polygon::CocoImageRaw{INT64_MAX, "b", {}, {}}},
      {R"([7, "c.png", 10, 20])", polygon::CocoImageRaw{7, "c.png", 10.0, 20.0}},
      {R"([7, "c.png"])", polygon::CocoImageRaw{7, "c.png", {}, {}}},
      {R"({"id": 9223372036854775808, "file_name": "b"})", std::nullopt},
      {R"({"id": "1", "file_name": "a.jpg"})", std::nullopt},
      {R"({"id": 1.0, "file_name": "a.jpg"})", std::nullopt},
      {R"({"id": 1e3, "file_name": "a.jpg"})", std::nullopt},
      {R"({"id": true, "file_name": "a.jpg"})", std::nullopt},
      {R"({"id": 1, "id": 2, "file_name": "a.jpg"})", std::nullopt},
      {R"({"id": 1, "File_name": "a.jpg"})", std::nullopt},
      {R"({"id": 1, "file_name": "a.jpg", "width": "640"})", std::nullopt},
      {R"({"id": 1, "file_name": "a", "ignored": "\uDC00"})", std::nullopt},  // syntax: see below
      {R"([7])", std::nullopt},
      {R"([7, "c.png", 10, 20, 30])", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("a.jpg")", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"images": [)") + c.element + R"(], "annotations": [], "categories": []})";
    auto parsed = parse_coco_detection_file(text);
    // This one element breaks the file instead of being marked, so it has to leave the loop before
    // the checks that need a parsed result.
    if (std::string_view(c.element).find("uDC00") != std::string_view::npos) {
      // A fault of JSON itself inside an unknown key fails the file, like any syntax fault.
      ASSERT_FALSE(parsed) << c.element;
      EXPECT_EQ(parsed.error().rfind("lone leading surrogate in hex escape", 0), 0u) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << c.element << ": " << parsed.error();
    ASSERT_EQ(parsed->images.size(), 1u);
    // Comparing the optional values covers both outcomes: an empty one on both sides means
    // malformed as expected, and two records are compared field by field.
    EXPECT_EQ(parsed->images[0].value, c.record) << c.element;
  }
}

struct AnnotationCase {
  const char* element;
  // Empty for an element that must be marked malformed, as in the table of images.
  std::optional<detection::CocoAnnotationRaw> record;
};

TEST(CocoFileReading, DetectionAnnotationElements) {
  using A = detection::CocoAnnotationRaw;
  // "iscrowd" must be an integer from 0 to 255: 255 is kept, while 256, -1, 1.0 and true make the
  // element malformed, and null counts as not given. "bbox" has to be there with exactly four
  // numbers. In array form the order is image, category, box, "iscrowd".
  const std::vector<AnnotationCase> cases = {
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4]})", A{1, 2, {1, 2, 3, 4}, {}}},
      {R"({"id": 9, "area": 12, "segmentation": [], "image_id": 1, "category_id": -2, "bbox": [1.5, 2, 3, 4], "iscrowd": 0})",
       A{1, -2, {1.5, 2, 3, 4}, 0}},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "iscrowd": 1})", A{1, 2, {1, 2, 3, 4}, 1}},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "iscrowd": 255})", A{1, 2, {1, 2, 3, 4}, 255}},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "iscrowd": null})", A{1, 2, {1, 2, 3, 4}, {}}},
      {R"([1, 2, [1, 2, 3, 4], 1])", A{1, 2, {1, 2, 3, 4}, 1}},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3]})", std::nullopt},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4, 5]})", std::nullopt},
      {R"({"image_id": 1, "category_id": 2, "bbox": null})", std::nullopt},
      {R"({"image_id": 1, "category_id": 2})", std::nullopt},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "iscrowd": true})", std::nullopt},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "iscrowd": 1.0})", std::nullopt},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "iscrowd": 256})", std::nullopt},
      {R"({"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, 4], "iscrowd": -1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"({"images": [], "annotations": [)") + c.element + R"(], "categories": []})";
    auto parsed = parse_coco_detection_file(text);
    // Even the malformed elements must leave the file itself readable, and the list keeps a place
    // for them, which later gives them their number in the diagnostics.
    ASSERT_TRUE(parsed) << c.element << ": " << parsed.error();
    ASSERT_EQ(parsed->annotations.size(), 1u);
    EXPECT_EQ(parsed->annotations[0].value, c.record) << c.element;
  }
}

// "segmentation" is kept whole, null included; without it an annotation is well-formed only
// with a "bbox" of four numbers, which is then its only shape.
TEST(CocoFileReading, PolygonSegmentationIsKeptWholeOrABoxIsNeeded) {
  // The array form has another order here than in the detection reader: image, category,
  // segmentation, "iscrowd", box. The element [1, 2] therefore has no shape at all, and the last
  // one has an empty segmentation and a box.
  const std::string text = R"({"images": [], "annotations": [
      {"image_id": 1, "category_id": 2, "segmentation": null},
      {"image_id": 1, "category_id": 2, "segmentation": "abc", "bbox": "x"},
      {"image_id": 1, "category_id": 2, "segmentation": {"counts": [0, 5], "size": [4, 4]}, "iscrowd": 1},
      {"image_id": 1, "category_id": 2, "bbox": [1, 2, 3.5, 4]},
      {"image_id": 1, "category_id": 2},
      {"image_id": 1, "category_id": 2, "bbox": [1, 2, 3]},
      {"image_id": 1, "category_id": 2, "bbox": [1, 2, 3, "4"]},
      {"image_id": 1, "category_id": 2, "bbox": null},
      [1, 2],
      [1, 2, [], 0, [0, 0, 1, 1]]], "categories": []})";
  auto parsed = parse_coco_polygon_file(text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->annotations.size(), 10u);
  const auto& a = parsed->annotations;
  // The flag is needed because an explicit null and a missing key would otherwise look the same,
  // and they are treated differently: null is refused later, while a missing key lets the box be
  // used.
  EXPECT_TRUE(a[0].value->segmentation.present);
  EXPECT_TRUE(a[0].value->segmentation.value.is_null());
  EXPECT_EQ(a[1].value->segmentation.value, "abc");
  // With a "segmentation" present the box is not checked at this stage, so even a string is kept
  // as it was written. A missing one reads as null.
  EXPECT_EQ(a[1].value->bbox, "x");
  EXPECT_TRUE(a[2].value->segmentation.value.is_object());
  EXPECT_EQ(a[2].value->iscrowd, 1);
  EXPECT_TRUE(a[2].value->bbox.is_null());
  ASSERT_TRUE(a[3].well_formed());
  EXPECT_FALSE(a[3].value->segmentation.present);
  // The box is kept as raw JSON in the record; `bbox_numbers` turns it into four doubles when it
  // is needed.
  EXPECT_EQ(polygon::bbox_numbers(a[3].value->bbox), (std::array<double, 4>{1, 2, 3.5, 4}));
  // In order: no shape, three numbers, a string among the numbers, null, and an array that ends
  // after the category.
  for (std::size_t i : {4u, 5u, 6u, 7u, 8u}) EXPECT_FALSE(a[i].well_formed()) << i;
  ASSERT_TRUE(a[9].well_formed());
  EXPECT_TRUE(a[9].value->segmentation.value.empty());
  EXPECT_EQ(polygon::bbox_numbers(a[9].value->bbox), (std::array<double, 4>{0, 0, 1, 1}));
  // The message names the polygon reader's own record and not the one of the detection reader.
  EXPECT_EQ(parse_coco_polygon_file("7").error(),
            "invalid type: integer `7`, expected struct CocoPolygonFileRaw at line 1 column 1");
}

TEST(KeepGood, ReportsEachMalformedElementByKindAndPositionInFileOrder) {
  // The second image has a string as its id and the fourth a fraction; the first annotation has
  // neither category nor box.
  const std::string text = R"({"images": [
      {"id": 1, "file_name": "a"}, {"id": "2", "file_name": "b"}, {"id": 3, "file_name": "c"},
      {"id": 4.5, "file_name": "d"}],
    "annotations": [{"image_id": 1}, {"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]}],
    "categories": []})";
  auto parsed = parse_coco_detection_file(text);
  ASSERT_TRUE(parsed) << parsed.error();
  std::vector<ImportDiagnostic> diagnostics;
  // Each call consumes its own list and appends to the same diagnostics, so images come before
  // annotations only because of the order of these two calls.
  const auto images = keep_good(std::move(parsed->images), "instances.json", diagnostics);
  const auto annotations = keep_good(std::move(parsed->annotations), "instances.json", diagnostics);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].file_name, "a");
  EXPECT_EQ(images[1].file_name, "c");
  EXPECT_EQ(annotations.size(), 1u);
  const auto e = [](std::string m) {
    return ImportDiagnostic{ImportSeverity::Error, std::move(m), "instances.json", std::nullopt};
  };
  // Positions count from 1 over the list as it was in the file: the last image is #4 although one
  // before it was already dropped. The count starts again for annotations.
  EXPECT_EQ(diagnostics, (std::vector<ImportDiagnostic>{e("image #2 is malformed and was skipped"),
                                                        e("image #4 is malformed and was skipped"),
                                                        e("annotation #1 is malformed and was skipped")}));
}

}  // namespace
}  // namespace kestrova::formats::coco

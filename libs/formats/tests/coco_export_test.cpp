/*
 * Runs the COCO detection and polygon exporters on small images in a temporary folder and checks
 * what they leave behind: the text of annotations.json, the copies under images/, the returned
 * outcome or error, and the diagnostics. The fixture's wrappers give both exporters the same
 * source and export folders and a context whose callbacks count cancellation questions and record
 * progress. A test therefore writes its sources first, sets cancel_at_ if it wants a stop,
 * exports, and then reads the results. Two plain tests call the number and JSON writers directly,
 * without a folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kestrova/formats/coco/export.hpp"
#include "kestrova/formats/coco/polygon_export.hpp"
#include "kestrova/platform/beneath.hpp"
#include "kestrova/platform/json.hpp"
#include "support/coco_fixtures.hpp"

namespace kestrova::formats::coco {
namespace {

namespace fs = std::filesystem;
using domain::Annotation;
using domain::ClassDef;
using domain::Geometry;
using domain::ImageRecord;
using export_::AnnotationsByImage;
using export_::ExportPaths;
using testing::coco_check;

// The size belongs to the record and need not match the file: source() writes 4 by 4 pixels, while
// the exported document shows the 640 by 480 given here.
ImageRecord image(std::string relative_path, std::uint32_t width = 640, std::uint32_t height = 480) {
  auto record = ImageRecord::make(std::move(relative_path), width, height);
  EXPECT_TRUE(record);
  return *record;
}

// Ties the annotation to its image by id and gives it a fresh id of its own, so a test that
// expects an id inside a message must keep the annotation and read the id from it.
Annotation annotation(const ImageRecord& on, Geometry geometry, domain::ClassId class_id = 0) {
  Annotation a;
  a.id = domain::AnnotationId::generate();
  a.image_id = on.id;
  a.class_id = class_id;
  a.geometry = std::move(geometry);
  return a;
}

Geometry box(double x, double y, double w, double h) { return domain::geometry::Box{x, y, w, h}; }

// Rings are passed on as given, with no mark for a hole or a separate part; the area test below
// shows how the exporter tells them apart.
Geometry polygon(std::vector<domain::geometry::Ring> rings) { return domain::geometry::Polygon{std::move(rings)}; }

// Source images, an export folder and what the context saw.
class CocoExport : public ::testing::Test {
 protected:
  // The source and export folders are siblings inside dir_, so a path that climbs out of either
  // one lands in dir_, where a test can plant a file or look for a stray one.
  fs::path root() const { return dir_ / "source"; }
  fs::path out() const { return dir_ / "export"; }
  void source(const std::string& relative_path) {
    testing::write_png(root() / relative_path, 4, 4);
  }
  // The count goes up before it is compared, so cancel_at_ = 3 answers yes to the third question,
  // and the default -1 matches no count. The callbacks write to the fixture, so asked_ and
  // reports_ carry on from one export to the next within a test unless it resets them.
  ExportCtx context() {
    return ExportCtx{{[this] { return ++asked_ == cancel_at_; },
                      [this](const platform::work::Progress& p) { reports_.emplace_back(p.done, p.total); }}};
  }
  std::string document() const { return test_support::read_bytes(out() / "annotations.json"); }

  auto detection(const std::vector<ImageRecord>& images, const AnnotationsByImage& by_image,
                 const std::vector<ClassDef>& classes, const ExportPaths& paths = {}) {
    return export_::export_coco_detection(images, by_image, classes, root(), out(), paths, context());
  }
  auto polygons(const std::vector<ImageRecord>& images, const AnnotationsByImage& by_image,
                const std::vector<ClassDef>& classes, const ExportPaths& paths = {}) {
    return polygon_export::export_coco_polygon(images, by_image, classes, root(), out(), paths, context());
  }

  test_support::TempDir dir_{"coco-export"};
  int asked_ = 0;
  int cancel_at_ = -1;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports_;
};

TEST_F(CocoExport, TheDetectionDocumentIsWrittenByteForByte) {
  source("cat.jpg");
  const auto cat = image("cat.jpg");
  // The area expected below is width times height, 30 * 40.5 = 1215. The last argument lists
  // cat.jpg as train/cat.jpg, which changes both file_name and the place of the copy.
  const auto result = detection({cat}, {{cat.id, {annotation(cat, box(10, 20, 30, 40.5))}}}, {{0, "cat", "#4F8A8B"}},
                                {{cat.id, "train/cat.jpg"}});
  ASSERT_TRUE(result) << result.error().to_string();
  // The outcome holds, in order, the diagnostics, the images written, the annotations written and
  // whether the export was cancelled.
  EXPECT_EQ(*result, (ExportOutcome{{}, 1, 1, false}));
  // The comparison also fixes the layout: two-space indents, one array element per line, whole
  // coordinates with ".0", and no newline after the last brace.
  EXPECT_EQ(document(), R"({
  "images": [
    {
      "id": 1,
      "file_name": "train/cat.jpg",
      "width": 640,
      "height": 480
    }
  ],
  "annotations": [
    {
      "id": 1,
      "image_id": 1,
      "category_id": 0,
      "bbox": [
        10.0,
        20.0,
        30.0,
        40.5
      ],
      "area": 1215.0,
      "iscrowd": 0
    }
  ],
  "categories": [
    {
      "id": 0,
      "name": "cat"
    }
  ]
})");
  // file_name leaves out the images/ folder that the copy is put in, and the copy has the same
  // bytes as its source.
  EXPECT_EQ(test_support::read_bytes(out() / "images" / "train" / "cat.jpg"),
            test_support::read_bytes(root() / "cat.jpg"));
  // An empty string means that the checker has nothing to object to.
  EXPECT_EQ(coco_check(out()), "");
}

// The edges are the point of the table: 0.00001 (exponent -5) and 1.5e15 (exponent 15) are still
// written out in full, while 1e-6 and 1e16 switch to exponent form. Full form keeps ".0" on whole
// numbers, exponent form does not add it, and a positive exponent carries its plus sign. Negative
// zero keeps its sign, and NaN and the infinities become null because JSON has no number for them.
TEST(CocoWritingRules, NumbersInTheirShortestFormFixedFromExponentMinus5To15) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {640, "640.0"},          {1e16, "1e+16"},       {1.5e16, "1.5e+16"},
      {1e-6, "1e-6"},          {0.00001, "0.00001"},  {1.5e15, "1500000000000000.0"},
      {2.5e-7, "2.5e-7"},      {0.1 * 0.2, "0.020000000000000004"},
      {-0.0, "-0.0"},          {0.0, "0.0"},          {123.5, "123.5"},
      {0.0012, "0.0012"},      {-3.25, "-3.25"},      {1e300, "1e+300"},
      {nan, "null"},           {inf, "null"},         {-inf, "null"}};
  for (const auto& [value, text] : cases) {
    std::string out;
    export_::append_number(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

TEST_F(CocoExport, NumberFormsAndStringEscapesPassTheChecker) {
  source("a.png");
  const auto a = image("a.png");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The second box has area 0.1 * 0.2, which is not exactly 0.02 in binary floating point, so the
  // long form 0.020000000000000004 is expected. The third has a NaN width, which makes its area
  // NaN too, and both come out as null.
  const auto result = detection(
      {a},
      {{a.id,
        {annotation(a, box(1e16, 1.5e16, 1e-6, 0.00001)), annotation(a, box(1.5e15, 2.5e-7, 0.1, 0.2)),
         annotation(a, box(-0.0, 640, nan, 5))}}},
      {{0, "quote\" tab\t \xCE\xB1\xCE\xB2\xCE\xB3 esc\x1b", "#4F8A8B"}});
  ASSERT_TRUE(result) << result.error().to_string();
  const std::string text = document();
  // The quote, the tab and the control character are escaped, while the Greek letters stay as raw
  // UTF-8 bytes.
  EXPECT_NE(text.find("\"name\": \"quote\\\" tab\\t \xCE\xB1\xCE\xB2\xCE\xB3 esc\\u001b\""), std::string::npos);
  EXPECT_NE(text.find("\"area\": 0.020000000000000004"), std::string::npos);
  EXPECT_NE(text.find("        1e+16,\n        1.5e+16,\n        1e-6,\n        0.00001\n"), std::string::npos);
  EXPECT_NE(text.find("        -0.0,\n        640.0,\n        null,\n        5.0\n      ],\n      \"area\": null"),
            std::string::npos);
  EXPECT_EQ(coco_check(out()), "");
}

TEST_F(CocoExport, CrowdIsOneOnlyForANonZeroUnsignedInteger) {
  source("a.png");
  const auto a = image("a.png");
  using V = platform::json::Value;
  // The stored type decides as well as the value: 1.0, true and "1" all look like one but give 0,
  // and 7 gives 1 rather than 7.
  const std::vector<std::pair<std::optional<V>, int>> cases = {
      {V(1u), 1}, {V(7u), 1}, {V(0u), 0}, {V(-1), 0}, {V(1.0), 0}, {V(true), 0}, {V("1"), 0}, {std::nullopt, 0}};
  std::vector<Annotation> list;
  for (const auto& [value, expected] : cases) {
    auto ann = annotation(a, box(0, 0, 1, 1));
    if (value) ann.attributes.emplace("coco.iscrowd", *value);
    EXPECT_EQ(export_::iscrowd_of(ann), expected) << (value ? value->dump() : "absent");
    list.push_back(std::move(ann));
  }
  // The class list is empty although the annotations use class 0, so an export does not require
  // each class id to have a category.
  ASSERT_TRUE(detection({a}, {{a.id, list}}, {}));
  EXPECT_EQ(coco_check(out()), "");
}

TEST_F(CocoExport, NumberingSkipsLeftOutAnnotationsAndPathsComeFromTheExportPaths) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) source(name);
  const auto a = image("a.jpg");
  const auto b = image("b.jpg");
  const auto c = image("c.jpg");
  const auto triangle = polygon({{{1, 2}, {5, 2}, {5, 6}}});
  const auto left_out = annotation(b, triangle);
  // Image a has no entry among the annotations and c none among the export paths; both still count
  // as images. The polygon on b is skipped without using up a number, so b's box gets id 1 and c's
  // box id 2, with image_id 3 from c's place in the list.
  const auto result = detection({a, b, c},
                                {{b.id, {left_out, annotation(b, box(1, 1, 2, 2), 3)}},
                                 {c.id, {annotation(c, box(0, 0, 1, 1), 9)}}},
                                {}, {{a.id, "val/a.jpg"}, {b.id, "sub\\b.jpg"}});
  ASSERT_TRUE(result) << result.error().to_string();
  // The warning names the image by its source path, b.jpg, not by the path it is exported under.
  EXPECT_EQ(result->diagnostics,
            (std::vector<ImportDiagnostic>{ImportDiagnostic::warning(
                "b.jpg", "annotation " + left_out.id.to_string() + " (polygon) has no COCO detection equivalent; skipped")}));
  EXPECT_EQ(result->annotations_written, 2u);
  // Progress is reported once per image, including a, which has no annotations.
  EXPECT_EQ(reports_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  const std::string text = document();
  EXPECT_NE(text.find("\"file_name\": \"val/a.jpg\""), std::string::npos);
  // The backslash in the export path becomes a slash, in the document and in the folder the copy
  // goes to.
  EXPECT_NE(text.find("\"file_name\": \"sub/b.jpg\""), std::string::npos);
  EXPECT_NE(text.find("\"id\": 2,\n      \"image_id\": 3,\n      \"category_id\": 9"), std::string::npos);
  EXPECT_NE(text.find("\"categories\": []"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(out() / "images" / "val" / "a.jpg"));
  EXPECT_TRUE(fs::is_regular_file(out() / "images" / "sub" / "b.jpg")) << "copied under its listed name";
  EXPECT_EQ(coco_check(out()), "");
}

TEST_F(CocoExport, NoImagesStillWritesTheDocumentWithItsCategories) {
  const auto result = detection({}, {}, {{2, "x", "#4F8A8B"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ExportOutcome{{}, 0, 0, false}));
  // With no image to go through, the cancel callback is not asked at all, yet the images folder
  // and the document are still made.
  EXPECT_EQ(asked_, 0);
  EXPECT_TRUE(reports_.empty());
  EXPECT_TRUE(fs::is_directory(out() / "images"));
  EXPECT_EQ(document(), "{\n  \"images\": [],\n  \"annotations\": [],\n  \"categories\": [\n    {\n      \"id\": 2,\n"
                        "      \"name\": \"x\"\n    }\n  ]\n}");
  EXPECT_EQ(coco_check(out()), "");
}

TEST_F(CocoExport, CancellationIsTestedBeforeEachImage) {
  std::vector<ImageRecord> images;
  for (int i = 0; i < 5; ++i) {
    source(std::to_string(i) + ".png");
    images.push_back(image(std::to_string(i) + ".png"));
  }
  // The first two questions let images 0 and 1 through and the third stops the export before image
  // 2. Cancelling is a successful result with its flag set, and the copies made so far stay, but
  // annotations.json is not written.
  cancel_at_ = 3;
  const auto result = detection(images, {}, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ExportOutcome{{}, 2, 0, true}));
  EXPECT_EQ(reports_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 5}, {2, 5}}));
  EXPECT_TRUE(fs::exists(out() / "images" / "1.png"));
  EXPECT_FALSE(fs::exists(out() / "images" / "2.png"));
  EXPECT_FALSE(fs::exists(out() / "annotations.json"));

  // The count must start again from zero, or it would already be past 1 and the second export
  // would run to its end. The old export folder is removed so that its copies cannot be taken for
  // new ones.
  asked_ = 0;
  cancel_at_ = 1;
  fs::remove_all(out());
  const auto first = polygons(images, {}, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ExportOutcome{{}, 0, 0, true}));
  EXPECT_TRUE(fs::is_empty(out() / "images"));
  EXPECT_FALSE(fs::exists(out() / "annotations.json"));
}

TEST_F(CocoExport, AnUnreadableSourceIsLeftOutAndAFailedWriteEndsTheExport) {
  source("a.png");
  source("c.png");
  fs::create_directories(root() / "b.png");  // a folder where the file should be
  fs::create_directories(dir_ / "elsewhere");
  testing::write_png(dir_ / "elsewhere/d.png", 4, 4);
  fs::create_symlink(dir_ / "elsewhere/d.png", root() / "d.png");  // a link out of the source folder
  // Of the five images, a and c can be read. The folder, the link that leads out and the missing
  // e.png each cost one warning, and the export goes on without them.
  const auto kept = detection({image("a.png"), image("b.png"), image("c.png"), image("d.png"), image("e.png")}, {}, {});
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->images_written, 2u);
  std::vector<std::pair<std::string, std::string>> warnings;
  for (const auto& w : kept->diagnostics) warnings.emplace_back(w.file, w.message);
  EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{
                          {"b.png", "image file could not be read (Is a directory (os error 21)); skipped"},
                          {"d.png", "image file could not be read (" +
                                        std::string(platform::beneath::kLeadsOutMessage) + "); skipped"},
                          {"e.png", "image file could not be read (No such file or directory (os error 2)); skipped"}}));
  const auto doc = platform::json::Value::parse(document());
  ASSERT_EQ(doc["images"].size(), 2u);
  EXPECT_EQ(doc["images"][0]["file_name"], "a.png");
  EXPECT_EQ(doc["images"][1]["file_name"], "c.png");
  EXPECT_FALSE(fs::exists(out() / "images" / "b.png"));
  EXPECT_FALSE(fs::exists(out() / "images" / "d.png"));

  // A copy that cannot be written is the export's own failure.
  fs::remove_all(out());
  // A folder now stands where the copy of c.png must go. The source is readable, so this is an
  // error and not a warning; a.png, copied earlier, stays, and the document is not written.
  fs::create_directories(out() / "images" / "c.png");
  const auto blocked = detection({image("a.png"), image("c.png")}, {}, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), export_::CocoExportError::Kind::CopyImage);
  EXPECT_EQ(blocked.error().to_string(), "failed to copy image c.png: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(out() / "images" / "a.png"));
  EXPECT_FALSE(fs::exists(out() / "annotations.json"));

  fs::remove_all(out());
  // The same obstacle in the document's own place gives a write error that names the full path.
  fs::create_directories(out() / "annotations.json");
  const auto unwritable = detection({image("a.png")}, {}, {});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().to_string(),
            "failed to write " + (out() / "annotations.json").string() + ": Is a directory (os error 21)");
}

TEST_F(CocoExport, PathsThatEscapeOrAreEmptyAreRefusedBeforeAnythingIsOpened) {
  testing::write_png(dir_ / "secret.png", 1, 1);
  source("ok.png");
  const auto ok = image("ok.png");
  struct Case {
    std::string relative_path;
    std::optional<std::string> export_path;
  };
  // The first three cases and the last have a bad source path, which is also the export path when
  // none is listed. The next three have a good source and a bad export path. An empty export path
  // is not the same as no entry, and backslashes count as separators, so "sub\\..\\..\\secret.png"
  // climbs out as well.
  for (const Case& c : {Case{"../secret.png", {}}, Case{"/etc/hostname", {}}, Case{"C:\\x.png", {}},
                        Case{"ok.png", "../../outside.png"}, Case{"ok.png", "/tmp/outside.png"},
                        Case{"ok.png", std::string()}, Case{"", {}}, Case{"sub\\..\\..\\secret.png", {}}}) {
    fs::remove_all(out());
    // The path is replaced on a finished record, so the exporter meets it directly, whatever
    // ImageRecord::make would say of it.
    auto record = ok;
    record.relative_path = c.relative_path;
    ExportPaths paths;
    if (c.export_path) paths.emplace(record.id, *c.export_path);
    for (const bool polygon_kind : {false, true}) {
      const auto result = polygon_kind ? polygons({record}, {}, {}, paths) : detection({record}, {}, {}, paths);
      ASSERT_FALSE(result) << c.relative_path;
      // The error carries the source path even where the export path was the bad one. EINVAL is
      // the 22 in the text below.
      EXPECT_EQ(result.error(), export_::CocoExportError::copy_image(c.relative_path, EINVAL));
      EXPECT_EQ(result.error().to_string(), "failed to copy image " + c.relative_path + ": Invalid argument (os error 22)");
      EXPECT_TRUE(fs::is_empty(out() / "images")) << c.relative_path;
    }
  }
  // "../../outside.png" counted from export/images would land here, in the folder above the
  // export.
  EXPECT_FALSE(fs::exists(dir_ / "outside.png"));
}

TEST_F(CocoExport, ThePolygonDocumentWritesEveryRingAndItsArea) {
  for (const char* name : {"a.png", "b.png"}) source(name);
  const auto a = image("a.png");
  const auto b = image("b.png");
  auto crowd = annotation(a, polygon({{{10, 20}, {40, 20}, {40, 60}}}), 2);
  // The square has area 100 and the triangle inside it 2, which leaves 98. The islands in the next
  // line do not overlap, so their areas 4 and 9 add up to 13, and their common box runs from 0,0
  // to 13,13.
  const auto hole = polygon({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{2, 2}, {4, 2}, {4, 4}}});
  const auto islands = polygon({{{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {{10, 10}, {13, 10}, {13, 13}, {10, 13}}});
  const auto rotated = annotation(b, domain::geometry::OrientedBox{5, 5, 2, 1, 30}, 2);
  const auto mask = annotation(b, domain::geometry::Mask{{"m1", 2}, 4, 4}, 2);
  const auto boxed = annotation(b, box(1, 2, 3, 4), 2);
  const auto result = polygons(
      {a, b},
      {{a.id, {crowd}},
       {b.id, {rotated, annotation(b, hole, 2), mask, annotation(b, islands, 2), boxed}}},
      {{2, "thing", "#4F8A8B"}});
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->annotations_written, 3u);
  ASSERT_EQ(result->diagnostics.size(), 3u);
  // The warnings follow the order of b's annotations, with the written polygons left out between
  // them.
  EXPECT_EQ(result->diagnostics[0].message,
            "annotation " + rotated.id.to_string() + " (oriented box) has no COCO polygon equivalent; skipped");
  EXPECT_EQ(result->diagnostics[1].message,
            "annotation " + mask.id.to_string() + " (mask) has no COCO polygon equivalent; skipped");
  EXPECT_EQ(result->diagnostics[2].message,
            "annotation " + boxed.id.to_string() + " (box) has no COCO polygon equivalent; skipped");
  EXPECT_EQ(result->diagnostics[2].file, "b.png");
  const std::string text = document();
  // The triangle's legs are 30 and 40, so its area is 600. Its points are written as one flat list
  // of x and y, and without a coco.iscrowd attribute iscrowd is 0.
  EXPECT_NE(text.find(R"(    {
      "id": 1,
      "image_id": 1,
      "category_id": 2,
      "segmentation": [
        [
          10.0,
          20.0,
          40.0,
          20.0,
          40.0,
          60.0
        ]
      ],
      "bbox": [
        10.0,
        20.0,
        30.0,
        40.0
      ],
      "area": 600.0,
      "iscrowd": 0
    })"),
            std::string::npos);
  // The hole is its own list and is subtracted; the islands add up.
  EXPECT_NE(text.find("\"id\": 2,\n      \"image_id\": 2,"), std::string::npos);
  EXPECT_NE(text.find("\"area\": 98.0"), std::string::npos);
  EXPECT_NE(text.find("\"area\": 13.0"), std::string::npos);
  EXPECT_NE(text.find("\"bbox\": [\n        0.0,\n        0.0,\n        13.0,\n        13.0\n      ]"), std::string::npos);
  EXPECT_EQ(coco_check(out()), "");
}

TEST(CocoWritingRules, PolygonsWithoutPointsWriteEmptyLists) {
  polygon_export::CocoPolygonFileOut document;
  // One ring without points gives a list holding an empty list; no rings at all, as in the next
  // entry, gives a plain empty list.
  document.annotations.push_back({1, 1, 0, {{}}, {0, 0, 0, 0}, 0, 0});
  document.annotations.push_back({2, 1, 0, {}, {0, 0, 0, 0}, 0, 1});
  const std::string text = polygon_export::to_json(document);
  EXPECT_NE(text.find("\"segmentation\": [\n        []\n      ],"), std::string::npos);
  EXPECT_NE(text.find("\"segmentation\": [],"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::formats::coco

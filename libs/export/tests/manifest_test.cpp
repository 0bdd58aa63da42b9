// The label digest, the class counts, the configuration fingerprint and the manifest's text.

#include <gtest/gtest.h>

#include <fstream>

#include "kestrova/export/manifest.hpp"
#include "kestrova/export/testing/fixtures.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using domain::WorkflowStatus;
using export_::ExportFilter;
using test_support::TempDir;

// Binary mode keeps line ends as given, which matters because the tests hash these exact bytes.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Uses the same hash class as the platform library, so the tests fix which bytes are hashed and
// not the algorithm itself.
std::string sha(std::string_view bytes) {
  platform::Sha256 s;
  s.update(bytes);
  return s.finish_hex();
}

// The hashed text is each path relative to the labels folder, followed at once by that file's
// bytes with no separator. "val/b.txt" comes before "val2/a.txt" because "/" (0x2F) sorts below
// "2" (0x32).
TEST(LabelDigest, PathsThenBytesInByteOrder) {
  TempDir dir;
  write(dir / "labels/val/a.txt", "0 0.5 0.5 0.1 0.1\n");
  write(dir / "labels/val/b.txt", "1 0.2 0.2 0.1 0.1\n");
  write(dir / "labels/val2/a.txt", "2\n");
  auto digest = export_::hash_label_content("yolo_detection", dir.path());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha("val/a.txt0 0.5 0.5 0.1 0.1\nval/b.txt1 0.2 0.2 0.1 0.1\nval2/a.txt2\n"));
  // The contents stay the same and only a name changes, which must still change the digest.
  fs::rename(dir / "labels/val/b.txt", dir / "labels/val/c.txt");
  EXPECT_NE(*export_::hash_label_content("yolo_detection", dir.path()), *digest);
}

TEST(LabelDigest, EmptyLabelsCocoFileAndMissingFolder) {
  TempDir dir;
  fs::create_directories(dir / "labels");
  // An existing but empty labels folder is valid and gives the digest of zero bytes.
  EXPECT_EQ(*export_::hash_label_content("yolo_pose", dir.path()), sha(""));
  write(dir / "annotations.json", "{\"images\": []}");
  // For this format only the bytes of annotations.json are hashed, without its name.
  EXPECT_EQ(*export_::hash_label_content("coco_polygon", dir.path()), sha("{\"images\": []}"));
  TempDir empty;
  auto missing = export_::hash_label_content("yolo_obb", empty.path());
  ASSERT_FALSE(missing);
  // A missing labels folder is an error, unlike the empty one above, and keeps the system's error
  // code.
  EXPECT_EQ(missing.error().error.code(), ENOENT);
}

// The image carries two boxes of class 3, one polygon of class 1 and one box of class 9. Detection
// counts only boxes, giving 2, 0, 0 in the order of the class list; segmentation counts the
// polygon for class 1. Class 9 is not in the list and gets no row.
TEST(ClassCounts, OnlyTheCarriedKindInTheProjectsOrder) {
  auto r = export_testing::image("a.jpg");
  domain::Annotation polygon = export_testing::box(r.id, 1);
  // Starts from a box and swaps the geometry, so id, image and class stay filled in.
  polygon.geometry = domain::geometry::Polygon{};
  export_::AnnotationsById annotations = {
      {r.id, {export_testing::box(r.id, 3), export_testing::box(r.id, 3), polygon, export_testing::box(r.id, 9)}}};
  const std::vector<domain::ClassDef> classes = {{3, "three", ""}, {1, "one", ""}, {3, "again", ""}};
  const std::vector<domain::ImageRecord> records = {r};
  auto detection = export_::count_by_class("yolo_detection", records, annotations, classes);
  ASSERT_EQ(detection.size(), 3u);
  EXPECT_EQ(detection[0].annotation_count, 2u);
  EXPECT_EQ(detection[1].annotation_count, 0u);
  EXPECT_EQ(detection[2].annotation_count, 0u);  // the repeated id gets nothing
  auto segmentation = export_::count_by_class("yolo_segmentation", records, annotations, classes);
  EXPECT_EQ(segmentation[1].annotation_count, 1u);
  EXPECT_EQ(segmentation[0].annotation_count, 0u);
}

// The first check fixes the exact text, so key order and number form matter: the whole number 12
// is written as 12.0, and an absent group pattern as null. The later checks say which changes in
// the settings may alter the short fingerprint.
TEST(Fingerprint, TextAndItsSameAndDifferentCases) {
  export_::SplitPlanRequest split{70, 20, 10, 5, true, false, std::nullopt};
  export_::FingerprintInput input{"yolo_pose", {"approved"}, {}, 7, split, export_::PoseBoxSettings{12, 4.5}};
  EXPECT_EQ(export_::fingerprint_text(input),
            R"({"format":"yolo_pose","statuses":["approved"],"workspace_revision":7,"split_plan":{"train":70,"validation":20,"test":10,"seed":5,"groupBySourceFolder":true,"duplicateSafe":false,"groupPattern":null},"pose_box":{"minWidthPx":12.0,"minHeightPx":4.5}})");

  auto fp = [](std::string_view format, ExportFilter filter, std::uint64_t revision = 1,
               std::optional<export_::PoseBoxSettings> box = std::nullopt) {
    return export_::config_fingerprint(format, filter, std::nullopt, revision, box);
  };
  // Both filters name the same two statuses, but this one repeats one of them and uses another
  // order. The equal fingerprints show that neither repetition nor order of statuses counts.
  const ExportFilter a{{WorkflowStatus::Approved, WorkflowStatus::InReview, WorkflowStatus::Approved}, {}};
  const ExportFilter b{{WorkflowStatus::InReview, WorkflowStatus::Approved}, {}};
  EXPECT_EQ(fp("coco_detection", a), fp("coco_detection", b));
  // Unlike statuses, a repeated entry in the filter's second list does change the fingerprint.
  EXPECT_NE(fp("coco_detection", {{WorkflowStatus::Approved}, {"blurry", "blurry"}}),
            fp("coco_detection", {{WorkflowStatus::Approved}, {"blurry"}}));
  // The box settings are ignored for a detection format and count only for the pose format on the
  // next line.
  EXPECT_EQ(fp("yolo_detection", b, 1, export_::PoseBoxSettings{1, 1}), fp("yolo_detection", b));
  EXPECT_NE(fp("yolo_pose", b, 1, export_::PoseBoxSettings{1, 1}), fp("yolo_pose", b));
  EXPECT_NE(fp("coco_detection", b, 2), fp("coco_detection", b, 1));
  const std::string f = fp("coco_detection", b);
  // The fingerprint is six lower-case hexadecimal digits.
  ASSERT_EQ(f.size(), 6u);
  EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c); }));
}

// Fixes the full text, including what is left out: the filter's empty second list and the unset
// archives have no key, while the missing split plan is written as null. Repeated statuses are
// kept as given here, although the fingerprint merges them.
TEST(ManifestText, KeysNumbersStringsAndOmissions) {
  export_::ExportManifest m;
  m.app_version = "1.2.3";
  // Half a second is written with three digits, as 12.500; the whole second set further down has
  // no fraction at all.
  m.exported_at = *platform::time::parse_rfc3339("2026-01-02T03:04:12.5Z");
  m.project_id = "prj_X";
  m.format = "yolo_pose";
  m.warnings = {formats::ImportDiagnostic::warning("a\x1f/\"b\"", "caf\xc3\xa9\n")};
  m.filter = {{WorkflowStatus::Approved, WorkflowStatus::Approved}, {}};
  m.pose_box = export_::PoseBoxSettings{12, 0.1};
  m.label_content_sha256 = "00";
  m.config_fingerprint = "abcdef";
  // The map orders its keys as numbers, so 2 comes before 10 even though the JSON keys are
  // strings.
  m.class_id_map = std::map<domain::ClassId, domain::ClassId>{{10, 1}, {2, 0}};
  const std::string text = platform::json::to_pretty(m);
  EXPECT_EQ(text,
            "{\n"
            "  \"appVersion\": \"1.2.3\",\n"
            "  \"exportedAt\": \"2026-01-02T03:04:12.500Z\",\n"
            "  \"projectId\": \"prj_X\",\n"
            "  \"workspaceRevision\": 0,\n"
            "  \"format\": \"yolo_pose\",\n"
            "  \"sourceImageCount\": 0,\n"
            "  \"imageCount\": 0,\n"
            "  \"annotationCount\": 0,\n"
            "  \"warnings\": [\n"
            "    {\n"
            "      \"severity\": \"warning\",\n"
            "      \"message\": \"caf\xc3\xa9\\n\",\n"
            "      \"file\": \"a\\u001f/\\\"b\\\"\"\n"
            "    }\n"
            "  ],\n"
            "  \"filter\": {\n"
            "    \"statuses\": [\n"
            "      \"approved\",\n"
            "      \"approved\"\n"
            "    ]\n"
            "  },\n"
            "  \"splitPlan\": null,\n"
            "  \"poseBox\": {\n"
            "    \"minWidthPx\": 12.0,\n"
            "    \"minHeightPx\": 0.1\n"
            "  },\n"
            "  \"labelContentSha256\": \"00\",\n"
            "  \"countsByClass\": [],\n"
            "  \"configFingerprint\": \"abcdef\",\n"
            "  \"classIdMap\": {\n"
            "    \"2\": 0,\n"
            "    \"10\": 1\n"
            "  }\n"
            "}");
  m.exported_at = *platform::time::parse_rfc3339("2026-01-02T03:04:12Z");
  // Once set, the archives become the last key of the object.
  m.archives = std::vector<std::string>{"/x/a.zip"};
  const std::string compact = platform::json::to_compact(m);
  EXPECT_NE(compact.find("\"exportedAt\":\"2026-01-02T03:04:12Z\""), std::string::npos);
  EXPECT_TRUE(compact.ends_with(",\"archives\":[\"/x/a.zip\"]}"));
}

TEST(UnicodeLowerCase, TableDrivenMapping) {
  // Lower-casing can lengthen the text: the two bytes of U+0130 become "i" and the combining dot
  // U+0307, three bytes in all.
  EXPECT_EQ(platform::utf8::to_lower("Cat\xC3\x84\xC4\xB0"), "cat\xC3\xA4i\xCC\x87");
  // A byte that is not valid UTF-8 is replaced by U+FFFD and does not make the call fail.
  EXPECT_EQ(platform::utf8::to_lower("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestrova

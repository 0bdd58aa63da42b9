/*
 * Writes small COCO files and images under a temporary folder, imports them and compares the
 * classes, images, annotations and diagnostics with exact values. Detection tests go through
 * `detect`, except two that call `detection::detail::import_detection` with their own size probe,
 * so that no image has to exist on disk. Polygon tests call the polygon importer directly, and the
 * ring parser is tested on JSON text alone. Diagnostics are compared by position, so the order of
 * the importer's checks is pinned too: malformed elements of a file come first, then refused
 * annotations in file order, then the warning about boxes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/formats/coco/polygon.hpp"
#include "kestrova/platform/json.hpp"
#include "support/coco_fixtures.hpp"

namespace kestrova::formats::coco {
namespace {

namespace fs = std::filesystem;
using detection::import_coco_detection_multi_controlled;
using polygon::import_coco_polygon_multi_controlled;
using testing::write_png;

// The fields go in as severity, message, file, and an empty last one. `ImportDiagnostic::warning`
// takes the file before the message, so the two strings must not be passed in the same order to
// both; both are strings, and the compiler would not notice a swap.
ImportDiagnostic error(std::string message, std::string file) {
  return {ImportSeverity::Error, std::move(message), std::move(file), std::nullopt};
}

// An images folder and annotation files under a temporary folder.
class CocoImport : public ::testing::Test {
 protected:
  // This only builds the path. Tests that replace the size probe rely on it without putting any
  // image there.
  fs::path images() const { return dir_.path() / "images"; }
  // The annotation file lies outside the images folder here, so an image can be found beside its
  // annotation file only in a test that writes that file elsewhere.
  fs::path annotations(std::string_view name, std::string_view text) const {
    const fs::path path = dir_.path() / "annotations" / name;
    test_support::write_bytes(path, text);
    return path;
  }
  // The list is taken by value so that a test can pass paths in braces; the vector then lives
  // until the import returns. The default controls carry no callbacks set by the test.
  ImportResult detect(std::vector<fs::path> files, const platform::work::Controls& controls = platform::work::Controls{}) {
    return import_coco_detection_multi_controlled(dir_.path(), images(), files, controls, user_);
  }

  // Googletest builds a new fixture for each test, so every test starts with its own folder and
  // its own user id, and files of one test cannot be seen by another.
  test_support::TempDir dir_{"coco-import"};
  domain::UserId user_ = domain::UserId::generate();
};

// One file with the given images, annotations and categories.
std::string file_text(std::string_view images, std::string_view annotations, std::string_view categories) {
  // The arguments are the elements without their brackets, separated by commas, so an empty string
  // gives an empty list. The "info" and "licenses" keys are there to show that the import works
  // with keys it takes nothing from.
  return std::string(R"({"info": {"year": 2020}, "licenses": [], "images": [)") + std::string(images) +
         R"(], "annotations": [)" + std::string(annotations) + R"(], "categories": [)" + std::string(categories) +
         "]}";
}

// A class is identified by its name across files, while category ids only have meaning inside
// their own file. The two files therefore use different ids for "car" and one id twice for
// different names.
TEST_F(CocoImport, ClassesByNameOverAllFilesWithLow32BitIdsAndTheFirstFreeIdWhenTaken) {
  write_png(images() / "a.png", 4, 4);
  const auto one = annotations("one.json", file_text(R"({"id": 1, "file_name": "a.png"})",
                                                     R"({"image_id": 1, "category_id": 3, "bbox": [0, 0, 1, 1]})",
                                                     R"({"id": 3, "name": "car"})"));
  const auto two = annotations(
      "two.json", file_text(R"({"id": 1, "file_name": "a.png"})",
                            R"({"image_id": 1, "category_id": 7, "bbox": [0, 0, 1, 1]},
                               {"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]})",
                            R"({"id": 7, "name": "car"}, {"id": 1, "name": "a"}, {"id": 1, "name": "b"},
                               {"id": 4294967298, "name": "c"}, {"id": -1, "name": "d"})"));
  const auto result = detect({one, two});
  EXPECT_TRUE(result.diagnostics.empty());
  // "car" keeps id 3 from the first file, and its id 7 in the second adds no class. "a" takes 1;
  // "b" also asks for 1, which is taken, and gets 0, the lowest free id. 4294967298 is 2^32 + 2,
  // so its low 32 bits give "c" the id 2, and -1 gives "d" the id 4294967295. Colours follow the
  // order in which the classes were added.
  EXPECT_EQ(result.classes, (std::vector<domain::ClassDef>{{3, "car", "#4F8A8B"},
                                                           {1, "a", "#C0524A"},
                                                           {0, "b", "#6A8759"},
                                                           {2, "c", "#B08642"},
                                                           {4294967295u, "d", "#7A5FB0"}}));
  ASSERT_EQ(result.annotations.size(), 3u);
  // The first annotation names category 3 and the second category 7 of the other file; both lead
  // to "car" and so to class 3.
  EXPECT_EQ(result.annotations[0].class_id, 3u);
  EXPECT_EQ(result.annotations[1].class_id, 3u);
  EXPECT_EQ(result.annotations[2].class_id, 0u) << "the later category with id 1 wins";
  EXPECT_EQ(result.images.size(), 2u) << "an image listed in two files gives two records";
  // With no ids in use the search starts at 0, which is also why "b" could get 0 above.
  EXPECT_EQ(detection::first_free_class_id({}), 0u);
}

// There are ten colours: index 9 takes the last one and index 10 starts over, with the same colour
// as the first class of an import.
TEST_F(CocoImport, TheEleventhNewClassTakesTheFirstColourAgain) {
  std::string categories;
  // Doubled braces are fmt's escape for literal ones, so i = 1 adds {"id": 1, "name": "n1"} after
  // a comma.
  for (int i = 0; i < 11; ++i) categories += (i ? "," : "") + fmt::format(R"({{"id": {}, "name": "n{}"}})", i, i);
  const auto result = detect({annotations("a.json", file_text("", "", categories))});
  ASSERT_EQ(result.classes.size(), 11u);
  EXPECT_EQ(result.classes[9].color, "#5B6EAE");
  EXPECT_EQ(result.classes[10].color, "#4F8A8B");
}

// The annotation file lies in images/train, so "beside.png" is not in the images folder itself and
// is found only by the second lookup. "in.png" is found by the first.
TEST_F(CocoImport, ImagesResolveInTheImagesFolderThenBesideTheAnnotationFile) {
  write_png(images() / "in.png", 8, 6);
  write_png(images() / "train" / "beside.png", 5, 5);
  test_support::write_bytes(images() / "train" / "broken.png", "not a png");
  // The file really exists one level above the images folder, so its refusal below comes from the
  // path check and not from a failed read.
  write_png(dir_.path() / "x.png", 3, 3);
  const fs::path ann = images() / "train" / "ann.json";
  test_support::write_bytes(
      ann, file_text(R"({"id": 1, "file_name": "in.png"}, {"id": 2, "file_name": "beside.png"},
                        {"id": 3, "file_name": "../x.png"}, {"id": 4, "file_name": "broken.png"},
                        {"id": 5, "file_name": "missing.png"})",
                     R"({"image_id": 3, "category_id": 1, "bbox": [0, 0, 1, 1]})", R"({"id": 1, "name": "a"})"));
  const auto result = detect({ann});
  // Of five listed images only "in.png" and "beside.png" become records; the other three give one
  // diagnostic each, and the annotation on image 3 gives the fourth.
  ASSERT_EQ(result.images.size(), 2u);
  EXPECT_EQ(result.images[0].relative_path, "in.png");
  EXPECT_EQ(result.images[0].split, domain::DatasetSplit::Unassigned);
  EXPECT_EQ(std::tie(result.images[0].width, result.images[0].height), std::make_tuple(8u, 6u));
  EXPECT_EQ(result.images[1].relative_path, "train/beside.png");
  // The split comes from the folder: an image under train/ gets Train, while one directly in the
  // images folder stays Unassigned.
  EXPECT_EQ(result.images[1].split, domain::DatasetSplit::Train);
  ASSERT_EQ(result.diagnostics.size(), 4u);
  EXPECT_EQ(result.diagnostics[0], error("image path leaves the images folder; move the image inside it", "../x.png"));
  EXPECT_EQ(result.diagnostics[1].file, "train/broken.png") << "the relative path with / separators";
  // `rfind` with position 0 tests for a prefix. The rest of the message is left out of the
  // comparison because it depends on where the temporary folder is.
  EXPECT_EQ(result.diagnostics[1].message.rfind("unreadable or corrupt image: failed to read image dimensions for ", 0),
            0u);
  // An image found in neither place is reported under the name written in the file, as there is no
  // resolved path to show.
  EXPECT_EQ(result.diagnostics[2].file, "missing.png");
  // Image 3 is listed but was refused, so for its annotation it counts the same as an id that was
  // not listed. The annotation file is named without its folders.
  EXPECT_EQ(result.diagnostics[3], error("annotation references unknown or unimportable image_id 3", "ann.json"));
}

// The index lists an image's annotations in id order: ids made in file order keep the file's
// order, the same on every import.
TEST_F(CocoImport, AnnotationIdsFollowTheFileOrder) {
  // Each box has its position in the file as its x, so the file order can be read back from the
  // result after sorting by id.
  write_png(images() / "a.png", 64, 64);
  write_png(images() / "b.png", 64, 64);
  std::string listed;
  // 1 + (i * 7) % 2 gives image 1 for even i and 2 for odd i. The annotations thus switch image at
  // every step, and ids handed out image by image would break the order checked below.
  for (int i = 0; i < 60; ++i)
    listed += fmt::format(R"({}{{"image_id": {}, "category_id": 1, "bbox": [{}, 0, 1, 1]}})", i == 0 ? "" : ",",
                          1 + (i * 7) % 2, i);
  const auto ann = annotations("order.json", file_text(R"({"id": 1, "file_name": "a.png"}, {"id": 2, "file_name": "b.png"})",
                                                       listed, R"({"id": 1, "name": "a"})"));
  std::vector<std::vector<double>> orders;
  // The second run guards against ids that happen to sort well once, as ids with a random part
  // might.
  for (int run = 0; run < 2; ++run) {
    auto result = detect({ann});
    ASSERT_EQ(result.annotations.size(), 60u);
    // Sorting by id throws away the order of the result vector, so that only the ids themselves
    // can bring back the file order.
    std::ranges::sort(result.annotations, {}, [](const domain::Annotation& a) { return a.id; });
    std::vector<double> xs;
    for (const auto& a : result.annotations) xs.push_back(std::get<domain::geometry::Box>(a.geometry.variant()).x);
    EXPECT_TRUE(std::ranges::is_sorted(xs)) << "run " << run;
    orders.push_back(std::move(xs));
  }
  EXPECT_EQ(orders[0], orders[1]);
}

// A size probe that goes by file name alone and does not touch the disk. "zero.png" is a
// successful probe with an impossible size, which is a different case from a probe that fails.
std::expected<image_engine::ImageDimensions, image_engine::ImageEngineError> sizes_by_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == "zero.png") return image_engine::ImageDimensions{0, 0};
  if (name == "big.png") return image_engine::ImageDimensions{800, 600};
  return image_engine::ImageDimensions{640, 480};
}

// The comparison needs both declared values: image 3 has only a width and image 5 has nulls, so
// neither gives a warning. 640.0 equals the probed 640, so image 1 gives none either.
TEST_F(CocoImport, DeclaredSizesAreComparedAsFloatsWhenBothAreGiven) {
  const auto ann = annotations(
      "instances.json",
      file_text(R"({"id": 1, "file_name": "a.png", "width": 640.0, "height": 480.0},
                   {"id": 2, "file_name": "big.png", "width": 640, "height": 480},
                   {"id": 3, "file_name": "big.png", "width": 640},
                   {"id": 4, "file_name": "zero.png", "width": 640.5, "height": 480},
                   {"id": 5, "file_name": "b.png", "width": null, "height": null})",
                "", ""));
  const std::vector<fs::path> files{ann};
  const auto result =
      detection::detail::import_detection(dir_.path(), images(), files, platform::work::Controls{}, user_, sizes_by_name);
  // Four of the five images are kept. A wrong declared size costs only a warning and the probed
  // size is stored, but a size of 0x0 drops the image.
  ASSERT_EQ(result.images.size(), 4u);
  EXPECT_EQ(std::tie(result.images[1].width, result.images[1].height), std::make_tuple(800u, 600u));
  const auto warning = [](std::string m, std::string f) { return ImportDiagnostic::warning(std::move(f), std::move(m)); };
  // "zero.png" gets two diagnostics because the declared size is compared before the probed size
  // is checked for being positive. 640.5 appears unrounded in the text, so declared sizes are kept
  // as floating point numbers.
  EXPECT_EQ(result.diagnostics,
            (std::vector<ImportDiagnostic>{
                warning("declared dimensions 640x480 do not match actual image dimensions 800x600; using actual dimensions",
                        "big.png"),
                warning("declared dimensions 640.5x480 do not match actual image dimensions 0x0; using actual dimensions",
                        "zero.png"),
                error("invalid image dimensions: image dimensions must be positive, got 0x0", "zero.png")}));
}

// Guards `opened`, so that the probe may be called from several threads at once.
std::mutex opened_mutex;
// This is at namespace scope because `recording` is a plain function and can be given nothing but
// the path. It outlives a single test, so a test must clear it before its import.
std::vector<std::string> opened;

// Notes each file name it is asked about and answers with a valid size, so that no image is
// dropped because of its probe.
std::expected<image_engine::ImageDimensions, image_engine::ImageEngineError> recording(const fs::path& path) {
  const std::lock_guard lock(opened_mutex);
  opened.push_back(path.filename().string());
  return image_engine::ImageDimensions{10, 10};
}

TEST_F(CocoImport, ProbesEveryImageInBatchesAndNeverOpensAnEscapingOne) {
  // 600 images go as batches of 256, 256 and 88; the results keep the file's order.
  std::string images_json;
  for (int i = 0; i < 600; ++i)
    images_json += fmt::format(R"({}{{"id": {}, "file_name": "{}.png"}})", i ? ", " : "", i, i);
  // One path climbs out of the images folder and the other is absolute. Both must be refused from
  // the text of the path, before the probe is called.
  images_json += R"(, {"id": 600, "file_name": "../up.png"}, {"id": 601, "file_name": "/abs.png"})";
  const std::vector<fs::path> files{annotations("a.json", file_text(images_json, "", ""))};
  opened.clear();
  const auto result = detection::detail::import_detection(dir_.path(), images(), files, platform::work::Controls{}, user_, recording);
  ASSERT_EQ(result.images.size(), 600u);
  // The result order is checked by index, as the order in which probes finish need not be the
  // order in the file.
  for (int i = 0; i < 600; ++i) EXPECT_EQ(result.images[i].relative_path, std::to_string(i) + ".png");
  // The list is read without the lock, since the import has returned by now. Only the count and
  // the absence of two names are tested, because the order of the calls is not promised.
  EXPECT_EQ(opened.size(), 600u);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "up.png") + std::count(opened.begin(), opened.end(), "abs.png"), 0);
  ASSERT_EQ(result.diagnostics.size(), 2u);
  EXPECT_EQ(result.diagnostics[1].file, "/abs.png");
}

// Each bad annotation fails in a different way, and the second fails in two: both its image 2 and
// its category 9 are unknown, yet only the image is reported, as it is checked first.
TEST_F(CocoImport, AnnotationsGetOneDiagnosticEachInTheOrderOfTheirChecks) {
  write_png(images() / "a.png", 4, 4);
  const auto ann = annotations(
      "instances.json",
      file_text(R"({"id": 1, "file_name": "a.png"}, {"id": 9223372036854775808, "file_name": "a.png"},
                   {"id": 1, "file_name": "a.png"})",
                R"({"image_id": 1, "category_id": 1, "bbox": [10, 20, 0, 5]},
                   {"image_id": 2, "category_id": 9, "bbox": [0, 0, 1, 1]},
                   {"image_id": 1, "category_id": 9, "bbox": [0, 0, 1, 1]},
                   {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "iscrowd": 0},
                   {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "iscrowd": 1.5},
                   {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4]})",
                R"({"id": 1, "name": "a"})"));
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> reports;
  // The first callback answers whether to cancel and the second receives progress. The report is
  // copied into a tuple so that it can be compared as a whole.
  platform::work::Controls controls{[] { return false; }, [&](const platform::work::Progress& p) {
                                      reports.emplace_back(p.done, p.total, p.annotations);
                                    }};
  const auto result = detect({ann}, controls);
  EXPECT_FALSE(result.cancelled);
  // Annotation #5, with "iscrowd" 1.5, comes before #1 to #3 in the list because malformed
  // elements are sorted out before any annotation is matched to an image or category. Its number
  // counts from 1.
  EXPECT_EQ(result.diagnostics,
            (std::vector<ImportDiagnostic>{
                error("image #2 is malformed and was skipped", "instances.json"),
                error("annotation #5 is malformed and was skipped", "instances.json"),
                error("degenerate bbox geometry: invalid geometry: box width/height must be finite and > 0, got 0x5",
                      "instances.json"),
                error("annotation references unknown or unimportable image_id 2", "instances.json"),
                error("annotation references unknown category_id 9", "instances.json")}));
  ASSERT_EQ(result.images.size(), 2u) << "two images with one id give two records";
  ASSERT_EQ(result.annotations.size(), 2u);
  const auto& crowd = result.annotations[0];
  EXPECT_EQ(crowd.image_id, result.images[1].id) << "annotations attach to the later image";
  EXPECT_EQ(crowd.geometry, domain::Geometry(domain::geometry::Box{1, 2, 3, 4}));
  ASSERT_EQ(crowd.attributes.size(), 1u);
  // The kind of the stored number is checked apart from its value, so that a change from unsigned
  // to signed or floating point would show.
  EXPECT_TRUE(crowd.attributes.at("coco.iscrowd").is_number_unsigned());
  EXPECT_EQ(crowd.attributes.at("coco.iscrowd"), 0u);
  // A file without "iscrowd" leaves the attributes empty, while an explicit 0 is kept; the two can
  // still be told apart after the import.
  EXPECT_TRUE(result.annotations[1].attributes.empty());
  EXPECT_EQ(crowd.source_format, domain::SourceFormat::CocoDetection);
  EXPECT_EQ(crowd.created_by, user_);
  EXPECT_EQ(crowd.updated_by, user_);
  // One file gives one report. The malformed image is not in the total, and only the two stored
  // annotations are counted, not the six listed.
  EXPECT_EQ(reports, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{{2, 2, 2}}));
}

// The cancel callback is asked after a file has been imported, and a file that could not be read
// or parsed asks nothing and reports no progress.
TEST_F(CocoImport, BadFilesAreSkippedWithoutProgressAndCancellationStopsAtAFileBoundary) {
  write_png(images() / "a.png", 4, 4);
  const std::string good = file_text(R"({"id": 1, "file_name": "a.png"})", "", "");
  const auto first = annotations("first.json", good);
  const auto broken = annotations("broken.json", "{\"images\": [");
  const auto second = annotations("second.json", good);
  const auto third = annotations("third.json", good);
  fs::create_directories(dir_.path() / "folder");
  // The path names an existing directory, so reading it fails, and it ends in "..", so there is no
  // file name to report and the diagnostic's file is empty.
  const fs::path dotdot = dir_.path() / "folder" / "..";

  int progress = 0;
  int asked = 0;
  // The second question is answered with yes. The first comes after first.json and the second
  // after second.json, as broken.json in between asks none; third.json is therefore not imported,
  // and two images and two reports remain.
  platform::work::Controls controls{[&] { return ++asked == 2; }, [&](const platform::work::Progress&) { ++progress; }};
  const auto result = detect({dotdot, first, broken, second, third}, controls);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.images.size(), 2u);
  EXPECT_EQ(progress, 2);
  ASSERT_EQ(result.diagnostics.size(), 2u);
  EXPECT_EQ(result.diagnostics[0], error("failed to read annotations file: Is a directory (os error 21)", ""));
  // The text is 12 characters long, and the end of input is reported at the last of them.
  EXPECT_EQ(result.diagnostics[1], error("invalid COCO JSON: EOF while parsing a list at line 1 column 12", "broken.json"));

  // An empty list of files is an ordinary import with nothing in it and must not look like a
  // cancelled one.
  EXPECT_FALSE(detect({}).cancelled);
  EXPECT_TRUE(detect({}).images.empty());
}

TEST_F(CocoImport, ACancelAfterTheFirstOfThreeFilesLeavesTheOthersUnread) {
  write_png(images() / "a.png", 4, 4);
  const std::string good =
      file_text(R"({"id": 1, "file_name": "a.png"})", R"({"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]})",
                R"({"id": 1, "name": "a"})");
  const auto first = annotations("1.json", good);
  // A directory under the name of the second file makes any attempt to read it visible as a
  // diagnostic.
  fs::create_directories(dir_.path() / "annotations" / "2.json");  // would give a read error
  const fs::path unread = dir_.path() / "annotations" / "2.json";
  // Cancelling from the first question on still keeps the file already imported. The third entry
  // repeats the first file, so reading it would give a second image. The progress callback is
  // null, which the import has to accept.
  const auto result = detect({first, unread, first}, platform::work::Controls{[] { return true; }, nullptr});
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.images.size(), 1u);
  EXPECT_EQ(result.annotations.size(), 1u);
  EXPECT_EQ(result.classes.size(), 1u);
  EXPECT_TRUE(result.diagnostics.empty());
}

struct RingsCase {
  const char* segmentation;
  std::string outcome;  // the rings as x,y;x,y|next ring, or the message
};

// Puts rings or the error into one string, so that a single comparison covers both outcomes. An
// empty list of rings gives an empty string. fmt writes whole doubles without a fraction, so 1e2
// appears as 100.
std::string describe(const std::expected<std::vector<domain::geometry::Ring>, std::string>& rings) {
  if (!rings) return rings.error();
  std::string out;
  for (const auto& ring : *rings) {
    if (!out.empty()) out += '|';
    for (std::size_t i = 0; i < ring.size(); ++i)
      out += fmt::format("{}{},{}", i ? ";" : "", ring[i].x, ring[i].y);
  }
  return out;
}

// Anything that is not a list at the top gets the one run-length message, be it an object, null, a
// number or a string.
TEST(ParseSegmentationRings, ReadsPolygonListsOnly) {
  const std::string count = "polygon needs an even count of >= 6 coordinates (>= 3 points), got ";
  // Inside a ring the types are checked before the count: three nested pairs give "not a number"
  // and not a count of 3. Rings are checked one after the other, so in [[1, 2, 3], [1, 2, "x"]]
  // the short first ring is reported and the string in the second is not reached.
  const std::vector<RingsCase> cases = {
      {"[[10, 10, 50, 10, 50, 40]]", "10,10;50,10;50,40"},
      {"[[0, 0, 10, 0, 10, 10], [20, 20, 30, 20, 30, 30]]", "0,0;10,0;10,10|20,20;30,20;30,30"},
      {"[[-5, 0, 2.5, 1e2, 7, 7]]", "-5,0;2.5,100;7,7"},
      {"[]", ""},
      {R"({"counts": [0, 5, 10], "size": [480, 640]})", std::string(polygon::kRleNotSupported)},
      {"null", std::string(polygon::kRleNotSupported)},
      {"3", std::string(polygon::kRleNotSupported)},
      {R"("abc")", std::string(polygon::kRleNotSupported)},
      {"[[]]", count + "0"},
      {"[[1]]", count + "1"},
      {"[[1, 2, 3, 4, 5]]", count + "5"},
      {"[[1, 2, 3, 4, 5, 6, 7]]", count + "7"},
      {R"([[1, 2, "3", 4, 5, 6]])", "segmentation coordinate is not a number"},
      {"[[1, 2, 3, 4, 5, 6], 7]", "segmentation polygon must be a flat array of numbers"},
      {R"([[1, 2, 3], [1, 2, "x"]])", count + "3"},
      {"[1, 2, 3, 4, 5, 6]", "segmentation polygon must be a flat array of numbers"},
      {"[[[1, 2], [3, 4], [5, 6]]]", "segmentation coordinate is not a number"},
  };
  // The cases compare the constant with itself and would not notice a change of its text; the
  // length catches at least some of those.
  EXPECT_EQ(polygon::kRleNotSupported.size(), 88u);
  for (const auto& c : cases) {
    auto value = platform::json::parse(c.segmentation);
    ASSERT_TRUE(value) << c.segmentation;
    EXPECT_EQ(describe(polygon::parse_segmentation_rings(*value)), c.outcome) << c.segmentation;
  }
}

// The two annotations with id 7 show that a repeated annotation id is no fault. The first also has
// a "bbox" and an "area" that disagree with its rings, and the rings win.
TEST_F(CocoImport, PolygonAnnotationsKeepEveryRingTogether) {
  write_png(images() / "a.png", 100, 100);
  const auto ann = annotations(
      "instances.json",
      file_text(R"({"id": 1, "file_name": "a.png"})",
                R"({"id": 7, "image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "area": 3,
                    "segmentation": [[0, 0, 40, 0, 40, 40, 0, 40], [10, 10, 20, 10, 20, 20]], "iscrowd": 1},
                   {"id": 7, "image_id": 1, "category_id": 1, "segmentation": []},
                   {"image_id": 1, "category_id": 1, "segmentation": {"counts": "abc", "size": [2, 2]}, "iscrowd": 1},
                   {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4]},
                   {"image_id": 5, "category_id": 5, "segmentation": [[0, 0, 1, 0, 1, 1]]},
                   {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 1, 0, 1, 1]], "iscrowd": 0})",
                R"({"id": 1, "name": "a"})"));
  const std::vector<fs::path> files{ann};
  auto result = import_coco_polygon_multi_controlled(dir_.path(), images(), files, platform::work::Controls{}, user_);
  // The fourth annotation has no "segmentation" and becomes a box, which adds one warning after
  // all errors of the file. The fifth has an unknown image and an unknown category, and again only
  // the image is reported.
  EXPECT_EQ(result.diagnostics,
            (std::vector<ImportDiagnostic>{
                error("invalid polygon: invalid geometry: polygon must have at least one ring", "instances.json"),
                error(std::string(polygon::kRleNotSupported), "instances.json"),
                error("annotation references unknown or unimportable image_id 5", "instances.json"),
                ImportDiagnostic::warning("instances.json", std::string(polygon::kTakenAsBoxOne))}));
  ASSERT_EQ(result.annotations.size(), 3u);
  EXPECT_TRUE(result.annotations[1].geometry.is<domain::geometry::Box>());
  // Taking out the box leaves the two polygons at 0 and 1, so index 1 below is the last annotation
  // of the file, the one with "iscrowd" 0.
  result.annotations.erase(result.annotations.begin() + 1);
  const auto* shape = result.annotations[0].geometry.get_if<domain::geometry::Polygon>();
  ASSERT_NE(shape, nullptr);
  ASSERT_EQ(shape->rings.size(), 2u);
  EXPECT_EQ(shape->rings[0].size(), 4u);
  EXPECT_EQ(shape->rings[1][2], (domain::geometry::Point{20, 20}));
  EXPECT_EQ(result.annotations[0].attributes.at("coco.iscrowd"), 1u);
  EXPECT_EQ(result.annotations[1].attributes.at("coco.iscrowd"), 0u);
  EXPECT_EQ(result.annotations[0].source_format, domain::SourceFormat::CocoPolygon);
}

// Tools write box-only objects with "segmentation": [] or without the key: read as polygons, a
// file keeps them as their boxes, counted once a file; every other refusal stays as it was.
TEST_F(CocoImport, AnnotationsWithoutAPolygonAreTakenAsTheirBoxes) {
  write_png(images() / "a.png", 100, 100);
  const std::string image = R"({"id": 1, "file_name": "a.png"})";
  const std::string category = R"({"id": 1, "name": "a"})";
  // The third annotation has a usable polygon, so its zero-sized "bbox" is not looked at. The
  // seventh has a "bbox" of three numbers, which counts as having none. The eighth to tenth have a
  // good box but a "segmentation" that is refused, and the box does not rescue them.
  const auto first = annotations(
      "first.json",
      file_text(image,
                R"({"image_id": 1, "category_id": 1, "segmentation": [], "bbox": [1, 2, 30, 40], "iscrowd": 0},
                   {"image_id": 1, "category_id": 1, "bbox": [5.5, 6, 7, 8]},
                   {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 9, 0, 9, 9]], "bbox": [0, 0, 0, 0]},
                   {"image_id": 1, "category_id": 1, "segmentation": [], "bbox": [5, 5, 0, 4]},
                   {"image_id": 1, "category_id": 1, "bbox": [5, 5, 4, -1]},
                   {"image_id": 1, "category_id": 1, "segmentation": []},
                   {"image_id": 1, "category_id": 1, "segmentation": [], "bbox": [1, 2, 3]},
                   {"image_id": 1, "category_id": 1, "segmentation": {"counts": [0, 4], "size": [2, 2]},
                    "bbox": [0, 0, 2, 2], "iscrowd": 1},
                   {"image_id": 1, "category_id": 1, "segmentation": null, "bbox": [0, 0, 2, 2]},
                   {"image_id": 1, "category_id": 1, "segmentation": [[]], "bbox": [0, 0, 2, 2]},
                   {"image_id": 1, "category_id": 1},
                   {"image_id": 1, "category_id": 1, "segmentation": [], "bbox": [0, 0, 3, 3], "iscrowd": 1})",
                category));
  const auto second = annotations(
      "second.json", file_text(image, R"({"image_id": 1, "category_id": 1, "bbox": [1, 1, 2, 2]})", category));
  const auto third = annotations(
      "third.json", file_text(image, R"({"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 1, 0, 1, 1]]})", category));
  const std::vector<fs::path> files{first, second, third};
  const auto result = import_coco_polygon_multi_controlled(dir_.path(), images(), files, platform::work::Controls{}, user_);
  const std::string degenerate = "degenerate bbox geometry: invalid geometry: box width/height must be finite and > 0, got ";
  const std::string no_ring = "invalid polygon: invalid geometry: polygon must have at least one ring";
  // #11 has neither shape, so it is malformed and comes first. Then follow #4 to #10 in file
  // order, and last the count of boxes: #1, #2 and #12 make three. The second file has its own
  // count and its singular wording, and the third, which has only a polygon, gives no warning.
  EXPECT_EQ(result.diagnostics,
            (std::vector<ImportDiagnostic>{
                error("annotation #11 is malformed and was skipped", "first.json"),
                error(degenerate + "0x4", "first.json"),
                error(degenerate + "4x-1", "first.json"),
                error(no_ring, "first.json"),
                error(no_ring, "first.json"),
                error(std::string(polygon::kRleNotSupported), "first.json"),
                error(std::string(polygon::kRleNotSupported), "first.json"),
                error("polygon needs an even count of >= 6 coordinates (>= 3 points), got 0", "first.json"),
                ImportDiagnostic::warning(
                    "first.json",
                    R"(3 annotations have no polygon in their "segmentation" and were imported as boxes from their "bbox")"),
                ImportDiagnostic::warning(
                    "second.json",
                    R"(1 annotation has no polygon in its "segmentation" and was imported as a box from its "bbox")")}));
  // Writes a box with its numbers but a polygon only as a word, since the rings are tested
  // elsewhere.
  const auto shape = [](const domain::Annotation& a) {
    if (const auto* box = a.geometry.get_if<domain::geometry::Box>())
      return fmt::format("box {},{},{},{}", box->x, box->y, box->width, box->height);
    return a.geometry.is<domain::geometry::Polygon>() ? std::string("polygon") : std::string("other");
  };
  std::vector<std::string> shapes;
  for (const auto& a : result.annotations) shapes.push_back(shape(a));
  EXPECT_EQ(shapes, (std::vector<std::string>{"box 1,2,30,40", "box 5.5,6,7,8", "polygon", "box 0,0,3,3", "box 1,1,2,2",
                                              "polygon"}));
  // Boxes keep their "iscrowd" like polygons do. Index 3 is the twelfth annotation of the first
  // file, as the ones between it and the third were refused.
  EXPECT_EQ(result.annotations[0].attributes.at("coco.iscrowd"), 0u);
  EXPECT_TRUE(result.annotations[1].attributes.empty());
  EXPECT_EQ(result.annotations[3].attributes.at("coco.iscrowd"), 1u);
  // The source format tells which importer ran and not which shape came out, so the boxes also
  // carry CocoPolygon.
  for (const auto& a : result.annotations) EXPECT_EQ(a.source_format, domain::SourceFormat::CocoPolygon);
}

}  // namespace
}  // namespace kestrova::formats::coco

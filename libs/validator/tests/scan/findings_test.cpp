/*
 * Covers reading the stored findings file and the cached lookup of image ids by rule built on it.
 * Tests write JSON text to the path given by `findings_path` inside a temporary folder, then call
 * `read_stored_findings` for the parsed result or `images_with_finding` for a shared id list. Bad
 * content makes the reader return nothing, while the lookup turns that into an empty list. The
 * lookup keeps its last result per file state, so a test that rewrites the file must also move its
 * modification time. Log captures check which failures warn and how often.
 */
#include "kestrova/validator/scan/findings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrova/platform/log.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::validator::scan {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// The two ids differ in their last character alone, so a comparison that stopped short would mix
// them up.
constexpr std::string_view kImageA = "img_01HZX3K7Q8M9N0P1R2S3T4V5W6";
constexpr std::string_view kImageB = "img_01HZX3K7Q8M9N0P1R2S3T4V5W7";

// Replaces any earlier file. Binary mode keeps the bytes as given, and the temporary stream closes
// at the end of its statement, so a read right after this call sees the full text.
void write_findings(const fs::path& root, std::string_view text) {
  fs::create_directories(findings_path(root).parent_path());
  std::ofstream(findings_path(root), std::ios::binary | std::ios::trunc) << text;
}

// Gives one complete finding as JSON. An empty `image` leaves the `imageId` key out altogether,
// and the arguments are inserted without escaping.
std::string finding(std::string_view rule, std::string_view image) {
  std::string out = R"({"ruleId": ")" + std::string(rule) + R"(", "severity": "warning")";
  if (!image.empty()) out += R"(, "imageId": ")" + std::string(image) + "\"";
  return out + R"(, "message": "m", "recommendation": "", "evidence": {"area": 1}})";
}

std::vector<std::string> texts(const SharedImageIds& ids) {
  std::vector<std::string> out;
  for (const auto& id : *ids) out.emplace_back(id.to_string());
  return out;
}

// Each rewrite must be seen by the next call, so give every write a distinct modification time.
void bump_mtime(const fs::path& root, int seconds) {
  // The offset counts from now, so later rewrites in one test need larger values, such as 5 and
  // then 10. Without it, two quick writes could carry the same time and the cached list would be
  // taken as current.
  fs::last_write_time(findings_path(root), fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

TEST(StoredFindings, PathUnderReportsFolder) {
  EXPECT_EQ(findings_path("/data/set"), fs::path("/data/set/.kestrova/reports/findings.json"));
}

TEST(StoredFindings, ReadsTheArrayWithItsOptionalKeys) {
  TempDir dir;
  // White space around the array, keys in another order and an unknown key are all accepted. The
  // second finding leaves out `imageId` and `evidence`, which come back as an unset optional and a
  // JSON null.
  write_findings(dir.path(), "\n [" + finding("geometry.tiny_box", kImageA) +
                                 R"(, {"severity": "error", "ruleId": "r2", "message": "x", "recommendation": "y",
                                      "unknown": [1, 2], "safeFix": {"annotationId": "ann_01HZX3K7Q8M9N0P1R2S3T4V5W6",
                                      "kind": "regenerateBoxFromPolygon"}}] )" "\n");
  auto stored = read_stored_findings(dir.path());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->findings.size(), 2u);
  EXPECT_EQ(stored->findings[0].rule_id, "geometry.tiny_box");
  EXPECT_EQ(stored->findings[0].severity, Severity::Warning);
  EXPECT_EQ(stored->findings[0].image_id->to_string(), kImageA);
  EXPECT_FALSE(stored->findings[1].image_id);
  EXPECT_TRUE(stored->findings[1].evidence.is_null());
  ASSERT_TRUE(stored->findings[1].safe_fix);
}

// Reading is all or nothing: one bad entry discards the valid findings beside it, as in the case
// with a good first finding and a severity of "fatal".
TEST(StoredFindings, UnusableFilesGiveNothing) {
  struct Case {
    const char* name;
    std::string text;
    bool warns;
  };
  // The last case differs from the rest: text that isn't valid UTF-8 also gives nothing, but
  // without this warning.
  const std::vector<Case> cases = {
      {"object in place of the array", R"({"findings": []})", true},
      {"empty file", "", true},
      {"one bad severity", "[" + finding("a", kImageA) + R"(, {"ruleId": "a", "severity": "fatal", "message": "", "recommendation": ""}])",
       true},
      {"invalid image id", "[" + finding("a", "img_nope") + "]", true},
      {"duplicate key", R"([{"ruleId": "a", "ruleId": "b", "severity": "info", "message": "", "recommendation": ""}])", true},
      {"null related list", R"([{"ruleId": "a", "severity": "info", "message": "", "recommendation": "", "relatedAnnotationIds": null}])",
       true},
      {"text after the array", "[] x", true},
      {"not UTF-8", std::string("[\"\xff\"]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_findings(dir.path(), c.text);
    // Made anew for each case and after the write, so the count below belongs to this read alone.
    platform::log::ScopedCapture capture;
    EXPECT_FALSE(read_stored_findings(dir.path()));
    EXPECT_EQ(capture.sink().find(kUnreadableWarning).size(), c.warns ? 1u : 0u);
  }
}

TEST(StoredFindings, MissingFileOrFolderInItsPlaceIsSilent) {
  TempDir dir;
  platform::log::ScopedCapture capture;
  EXPECT_FALSE(read_stored_findings(dir.path()));
  // Creates a folder named `findings.json`, so the path exists but is no regular file. That is
  // treated like a missing file.
  fs::create_directories(findings_path(dir.path()));
  EXPECT_FALSE(read_stored_findings(dir.path()));
  EXPECT_TRUE(capture.sink().find(kUnreadableWarning).empty());
}

// Image A has three findings under "r" but is listed once, and the finding without an image adds
// nothing to either list.
TEST(ImagesWithFinding, EachImageOncePerRuleAndUnderAnyRule) {
  TempDir dir;
  write_findings(dir.path(), "[" + finding("r", kImageA) + "," + finding("r", kImageA) + "," + finding("other", kImageB) +
                                 "," + finding("r", kImageA) + "," + finding("r", "") + "]");
  EXPECT_EQ(texts(images_with_finding(dir.path(), "r")), std::vector<std::string>{std::string(kImageA)});
  EXPECT_EQ(texts(images_with_finding(dir.path(), "*")),
            (std::vector<std::string>{std::string(kImageA), std::string(kImageB)}));
  // Rule names are matched exactly and with case; "*" is the one special value here, and an empty
  // name isn't another way to ask for everything.
  EXPECT_TRUE(images_with_finding(dir.path(), "")->empty());
  EXPECT_TRUE(images_with_finding(dir.path(), "R")->empty());
  EXPECT_EQ(images_with_finding(dir.path(), "r"), images_with_finding(dir.path(), "r")) << "shared, not copied";
}

TEST(ImagesWithFinding, SeesRewrittenMissingAndUnreadableFiles) {
  TempDir dir;
  // A missing file gives an empty list, not a null one, so callers can dereference the result
  // without a check.
  EXPECT_TRUE(images_with_finding(dir.path(), "*")->empty());
  write_findings(dir.path(), "[" + finding("r", kImageA) + "]");
  EXPECT_EQ(images_with_finding(dir.path(), "*")->size(), 1u);
  // Held across the rewrite below: a refresh must build a new list and leave the one already
  // handed out unchanged.
  const auto held = images_with_finding(dir.path(), "r");
  write_findings(dir.path(), "[" + finding("r", kImageB) + "]");
  bump_mtime(dir.path(), 5);
  EXPECT_EQ(texts(images_with_finding(dir.path(), "r")), std::vector<std::string>{std::string(kImageB)});
  EXPECT_EQ(texts(held), std::vector<std::string>{std::string(kImageA)}) << "an earlier list stays valid";
  // Valid JSON but not an array, so the reader rejects it with a warning.
  write_findings(dir.path(), "{}");
  bump_mtime(dir.path(), 10);
  // One capture spans two calls for different rules. A single warning means the failed read is
  // cached for the file as a whole, not per rule.
  platform::log::ScopedCapture capture;
  EXPECT_TRUE(images_with_finding(dir.path(), "*")->empty());
  EXPECT_TRUE(images_with_finding(dir.path(), "r")->empty());
  EXPECT_EQ(capture.sink().find(kUnreadableWarning).size(), 1u) << "the second call uses the cache";
  fs::remove(findings_path(dir.path()));
  EXPECT_TRUE(images_with_finding(dir.path(), "r")->empty());
}

}  // namespace
}  // namespace kestrova::validator::scan

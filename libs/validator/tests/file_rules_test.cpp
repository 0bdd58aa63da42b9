/*
 * Checks the rules on image files and their paths: files that are missing, empty or unreadable,
 * paths used twice, paths that differ only by letter case, and paths of a bad shape. The tests
 * call the check function directly, so its findings arrive uncapped and in the order the rule made
 * them. The file states come from sets of image ids in the Project, not from the disk, so no real
 * files are needed. Several tables give the number of findings expected per rule, because one
 * image can break more than one.
 */
#include <gtest/gtest.h>

#include "kestrova/validator/rules/file_integrity.hpp"
#include "support/project.hpp"

namespace kestrova::validator {
namespace {

using testing::Project;

std::vector<Finding> file_findings(const Project& p) { return rules::file_integrity::check(p.input()); }

std::string evidence_of(const Finding& f) { return platform::json::to_compact(f.evidence.value()); }

// The sets name ids that no image of the project has. The rule must start from the images, not
// from the sets, or it would report files the project does not know.
TEST(FileRules, NoImagesNoFindingsWhateverTheSets) {
  Project p;
  p.missing_images.insert(testing::next_image_id());
  p.host_facts.zero_byte_images.insert(testing::next_image_id());
  EXPECT_TRUE(file_findings(p).empty());
}

// Each image gets one file state, the strongest: missing hides unreadable, and so does zero bytes.
// The missing file comes first although its image was added second, so findings are grouped by
// state before image.
TEST(FileRules, FileStates) {
  Project p;
  const auto both = p.image("both.png");
  const auto missing_and_unreadable = p.image("m.png");
  p.host_facts.zero_byte_images.insert(both);
  p.host_facts.unreadable_images.insert(both);
  p.missing_images.insert(missing_and_unreadable);
  p.host_facts.unreadable_images.insert(missing_and_unreadable);
  const auto out = file_findings(p);
  ASSERT_EQ(testing::rules_of(out), (std::vector<std::string>{"file.missing_image", "file.zero_byte", "file.unreadable"}));
  EXPECT_EQ(out[0].message, "source image file is missing: m.png");
  EXPECT_EQ(out[0].recommendation, "Restore the file, or remove this image from the project.");
  EXPECT_EQ(evidence_of(out[0]), R"({"relativePath":"m.png"})");
  EXPECT_EQ(out[1].message, "image file has no content: both.png");
  EXPECT_EQ(out[1].image_id, both);
  EXPECT_EQ(out[2].message, "image file cannot be read: m.png");
}

TEST(FileRules, DuplicateAndLetterCasePaths) {
  struct Case {
    std::vector<std::string> paths;
    std::size_t duplicates;
    std::size_t letter_case;
    std::string collides;
  };
  const Case cases[] = {
      {{"a/b.png", "a/b.png", "a/b.png"}, 3, 0, ""},
      {{"A.png", "a.png"}, 0, 2, R"(["A.png","a.png"])"},
      {{"A.png", "A.png", "a.png"}, 2, 3, R"(["A.png","a.png"])"},
      {{"\u0130.png", "i\u0307.png"}, 0, 2, R"(["i̇.png","İ.png"])"},
      {{"x/\u03A3\u039F\u03A3", "x/\u03C3\u03BF\u03C2"}, 0, 2, R"(["x/ΣΟΣ","x/σος"])"},
      {{"\u03A3\u039F\u03A3.png", "\u03C3\u03BF\u03C2.png"}, 0, 0, ""},  // a dot does not end the word
      {{"a/b.png"}, 0, 0, ""},
  };
  for (const Case& c : cases) {
    Project p;
    for (const auto& path : c.paths) p.image(path);
    const auto out = file_findings(p);
    const auto dup = testing::of_rule(out, "file.duplicate_image_path");
    const auto lc = testing::of_rule(out, "file.path_not_normalised");
    EXPECT_EQ(dup.size(), c.duplicates) << c.paths[0];
    ASSERT_EQ(lc.size(), c.letter_case) << c.paths[0];
    for (const auto& f : dup) EXPECT_EQ(f.message, "multiple images share the path " + c.paths[0]);
    for (const auto& f : lc) {
      EXPECT_EQ(platform::json::to_compact(*f.evidence.member("collidesWith")), c.collides);
      EXPECT_EQ(f.message, "path differs from another image's only by letter case: " +
                               f.evidence.member("relativePath")->get<std::string>());
      EXPECT_EQ(f.recommendation, "Rename one of them; these collapse into one file on case-insensitive systems.");
    }
  }
}

TEST(FileRules, PathShapes) {
  struct Case {
    std::string path;
    const char* rule;  // nullptr: no finding
  };
  // Only a whole segment of two dots leaves the folder, so a/..b stays inside. A leading slash or
  // backslash or a drive letter with a colon also leaves it, while a lone colon is no drive. A
  // path that leaves the folder and has backslashes gets the first finding only, hence the check
  // for exactly one.
  const Case cases[] = {
      {"/x.png", "file.path_outside_project"},
      {"\\x.png", "file.path_outside_project"},
      {"\\\\share\\x.png", "file.path_outside_project"},
      {"C:x.png", "file.path_outside_project"},
      {"../x.png", "file.path_outside_project"},
      {"a/../x.png", "file.path_outside_project"},
      {"a\\..\\x.png", "file.path_outside_project"},
      {"a/..", "file.path_outside_project"},
      {"a/..b/x.png", nullptr},
      {"./x.png", nullptr},
      {"a/b.png", nullptr},
      {"a\\b.png", "file.path_not_normalised"},
      {":", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    Project p;
    p.image(c.path);
    // Cleared on the stored image, so that this row tests a path that is really empty, whatever
    // Project::image does with an empty name.
    if (c.path.empty()) p.images.back().relative_path.clear();
    const auto out = file_findings(p);
    if (!c.rule) {
      EXPECT_TRUE(out.empty()) << c.path;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.path;
    EXPECT_EQ(out[0].rule_id, c.rule) << c.path;
    EXPECT_EQ(out[0].message, std::string(c.rule == std::string_view("file.path_outside_project")
                                              ? "image path leaves the project folder: "
                                              : "image path uses backslashes: ") +
                                  c.path);
  }
}

// Both findings share one rule id, so an image can have two under file.path_not_normalised. The
// backslash ones for all images come before the letter-case ones.
TEST(FileRules, BackslashAndLetterCaseTogether) {
  Project p;
  p.image("A\\b.png");
  p.image("a\\b.png");
  const auto out = file_findings(p);
  EXPECT_EQ(testing::messages_of(out),
            (std::vector<std::string>{"image path uses backslashes: A\\b.png", "image path uses backslashes: a\\b.png",
                                      "path differs from another image's only by letter case: A\\b.png",
                                      "path differs from another image's only by letter case: a\\b.png"}));
}

TEST(FileRules, LargeLetterCaseGroupListsAHundredPaths) {
  Project p;
  // 150 spellings of one name: every letter-case choice of the first letters.
  for (int i = 0; i < 150; ++i) {
    // The bits of i choose which letters become capitals, by taking 32 off the ASCII code: i = 5
    // has bits 0 and 2 set and gives AbCdefgh. Eight letters allow 256 spellings, so the 150 are
    // all different and none counts as a duplicate path.
    std::string name = "abcdefgh";
    for (int bit = 0; bit < 8; ++bit)
      if (i & (1 << bit)) name[bit] = static_cast<char>(name[bit] - 32);
    p.image(name + ".png");
  }
  const auto out = testing::of_rule(file_findings(p), "file.path_not_normalised");
  ASSERT_EQ(out.size(), 150u);
  for (const auto& f : out) {
    // The list holds the whole group, the image's own path included, so 150 paths split into 100
    // listed and 50 omitted.
    EXPECT_EQ(f.evidence.member("collidesWith")->size(), 100u);
    EXPECT_EQ(f.evidence.member("omittedPaths")->get<std::uint64_t>(), 50u);
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : out[0].evidence->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"collidesWith", "omittedPaths", "relativePath"}));
}

}  // namespace
}  // namespace kestrova::validator

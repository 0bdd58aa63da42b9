/*
 * Covers image records, the texts of their enums, quality tags and the check for paths that leave
 * the root. Tags get the closest look: normalizing trims labels, drops duplicates and enforces a
 * length limit, while the key decides what counts as the same tag.
 */
#include "kestrova/domain/image.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kestrova::domain;
using Kind = QcTag::Kind;

// Counts units, not bytes, so a multi-byte character is repeated whole.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ImageRecord, MakeRefusesZeroDimensionsAndStartsUnreviewed) {
  auto bad = ImageRecord::make("a.jpg", 0, 480);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "image dimensions must be positive, got 0x480");
  EXPECT_FALSE(ImageRecord::make("a.jpg", 640, 0));

  auto a = ImageRecord::make("train/a.jpg", 640, 480);
  auto b = ImageRecord::make("train/a.jpg", 640, 480);
  ASSERT_TRUE(a && b);
  // The same path and size give different ids, so an id cannot be derived from the file.
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->relative_path, "train/a.jpg");
  EXPECT_EQ(a->split, DatasetSplit::Unassigned);
  EXPECT_EQ(a->workflow_status, WorkflowStatus::Unreviewed);
  EXPECT_FALSE(a->approved_at || a->content_hash || a->perceptual_hash);
  EXPECT_TRUE(a->qc_tags.empty());
  EXPECT_EQ(a->revision, 0u);
}

TEST(ImageEnums, TextsAndDisplayNames) {
  EXPECT_EQ(image::to_text(WorkflowStatus::NeedsChanges), "needsChanges");
  // Display names follow the enumerators' spelling, while reading accepts only the to_text form,
  // so "Approved" is refused below.
  EXPECT_EQ(image::display_name(WorkflowStatus::InReview), "InReview");
  EXPECT_EQ(image::workflow_status_from_text("inReview"), WorkflowStatus::InReview);
  EXPECT_EQ(image::workflow_status_from_text("Approved"), std::nullopt);
  EXPECT_EQ(image::to_text(DatasetSplit::Validation), "validation");
  EXPECT_EQ(image::display_name(DatasetSplit::Unassigned), "Unassigned");
  EXPECT_EQ(image::dataset_split_from_text("val"), std::nullopt);
}

TEST(QcTag, KeysNameTheKindOrTheExactLabel) {
  EXPECT_EQ(QcTag(Kind::MissingAnnotation).key(), "missingAnnotation");
  // The "other:" part keeps a custom label such as "blurry" apart from the built-in kind of that
  // name.
  EXPECT_EQ(QcTag::other(" a:b ").key(), "other: a:b ");
}

TEST(QcTag, NormalizedTrimsDedupesAndKeepsOrder) {
  // Labels are trimmed before they are compared, so the two spellings of Glare merge, and the
  // first occurrence keeps its place.
  auto result = QcTag::normalized({Kind::Blurry, QcTag::other(" Glare "), Kind::Blurry, QcTag::other("Glare")});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (std::vector<QcTag>{Kind::Blurry, QcTag::other("Glare")}));

  auto distinct = QcTag::normalized(
      {QcTag::other("Glare"), QcTag::other("glare"), QcTag::other("blurry"), Kind::Blurry, QcTag::other("in  ner")});
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->size(), 5u);
  EXPECT_EQ(distinct->back().label(), "in  ner");
}

TEST(QcTag, NormalizedLabelLengthsAndWhiteSpace) {
  struct Case {
    std::string label;
    bool ok;
    std::string trimmed;
  };
  const std::string zwsp = "\u200B";
  const Case cases[] = {
      {repeat("a", 64), true, repeat("a", 64)},
      {repeat("a", 65), false, ""},
      {repeat("\u00e9", 64), true, repeat("\u00e9", 64)},  // 128 bytes, 64 code points
      {repeat("\u00e9", 65), false, ""},
      {" \u00a0 ", false, ""},  // spaces and a no-break space
      {"", false, ""},
      {"\u3000" + repeat("b", 64) + "\u2029\t", true, repeat("b", 64)},  // trimmed before counting
      {zwsp + "x" + zwsp, true, zwsp + "x" + zwsp},                      // U+200B is not white space
  };
  for (const auto& c : cases) {
    // The built-in tag comes first, so the label under test sits at index 1, and one bad label
    // must fail the whole list.
    auto result = QcTag::normalized({Kind::Duplicate, QcTag::other(c.label)});
    ASSERT_EQ(result.has_value(), c.ok) << c.label;
    if (c.ok) {
      EXPECT_EQ((*result)[1].label(), c.trimmed);
    } else {
      EXPECT_EQ(result.error().to_string(), "a custom QC tag needs a name of at most 64 characters");
    }
  }
}

TEST(PathEscapesRoot, TextRules) {
  struct Case {
    const char* path;
    bool escapes;
  };
  // The rules look at the text alone. A leading slash or backslash, a single letter with a colon,
  // or a part that is exactly ".." counts as escaping, so "a/../b" is refused although it would
  // resolve inside the root. "..hidden" and "b.." are ordinary names.
  const Case cases[] = {
      {"images/a.jpg", false},
      {"/etc/x", true},
      {"\\share\\a.jpg", true},
      {"C:photo.jpg", true},
      {"a/../b", true},
      {"a\\..\\b", true},
      {"..hidden/a", false},
      {"a/..", true},
      {"", false},
      {"..", true},
      {"a/b..", false},
      {"x", false},
      {"a:b", true},
      {"ab:c", false},
      {":", false},
  };
  for (const auto& c : cases) EXPECT_EQ(image::path_escapes_root(c.path), c.escapes) << c.path;
}

}  // namespace

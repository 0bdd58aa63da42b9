/*
 * Checks the counts read from an index: single totals, totals grouped by a text key or a pair of
 * keys, and annotations per class. Each test builds a small index file with BuiltIndex, connects
 * to it and passes that connection to the readers. Because the readers work on the caller's
 * connection, several counts can share one transaction and so one state of the index.
 */
#include "kestrova/project_store/index_stats.hpp"

#include <gtest/gtest.h>

#include "index_fixtures.hpp"

namespace kestrova::project_store::index {
namespace {

using testing::box_on;
using testing::BuiltIndex;
using testing::image_at_path;

TEST(IndexStats, EveryClassIsListedByIdWithZeroForUnusedOnes) {
  BuiltIndex idx;
  const auto a = image_at_path("a.jpg");
  // Class 7 has no row in the classes table: counted in the total, in no class.
  idx.build({a}, {box_on(a, 2), box_on(a, 2), box_on(a, 7)},
            {{2, "bird", "#0000FF"}, {0, "cat", "#FF0000"}, {1, "dog", "#00FF00"}});
  auto db = ProjectIndex::connect(idx.path);
  auto classes = class_counts(*db);
  ASSERT_TRUE(classes) << classes.error().to_string();
  // Listed by id, not in the order 2, 0, 1 of the build. The counts add up to 2 while the total
  // below is 3, the difference being the box of class 7.
  EXPECT_EQ(*classes, (std::vector<ClassCount>{{0, "cat", 0}, {1, "dog", 0}, {2, "bird", 2}}));
  EXPECT_EQ(count(*db, kAnnotationCountSql).value(), 3u);
}

TEST(IndexStats, GroupedCountsByStatusSplitAndTag) {
  BuiltIndex idx;
  auto a = image_at_path("a.jpg", domain::WorkflowStatus::Approved);
  a.split = domain::DatasetSplit::Train;
  a.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry), domain::QcTag(domain::QcTag::Kind::Duplicate)};
  auto b = image_at_path("b.jpg");
  b.qc_tags = {domain::QcTag(domain::QcTag::Kind::Duplicate)};
  auto c = image_at_path("c.jpg");
  c.qc_tags = {domain::QcTag(domain::QcTag::Kind::BadPolygon)};
  idx.build({a, b, c}, {box_on(b, 0)});
  auto db = ProjectIndex::connect(idx.path);
  auto tx = sqlite::Transaction::begin(*db);
  EXPECT_EQ(count(*db, kImageCountSql).value(), 3u);
  EXPECT_EQ(count(*db, kAnnotatedImageCountSql).value(), 1u);
  // Images are counted, not tag rows: there are four tag rows, but the first image holds two of
  // them.
  EXPECT_EQ(count(*db, kTaggedImageCountSql).value(), 3u);
  // Not sorted first, so the order is part of the check: highest count first, then by name, which
  // puts badPolygon before blurry.
  EXPECT_EQ(grouped_string_counts(*db, kCountsByTagSql).value(),
            (std::vector<StringCount>{{"duplicate", 2}, {"badPolygon", 1}, {"blurry", 1}}));
  auto statuses = grouped_string_counts(*db, kCountsByStatusSql).value();
  // Sorted here because these rows are checked for their content only, not for the order they
  // arrive in.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<StringCount>{{"approved", 1}, {"unreviewed", 2}}));
  auto st = db->prepare(kCountsBySplitStatusSql);
  auto pairs = collect_string_pair_counts(*st).value();
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<StringPairCount>{{"train", "approved", 1}, {"unassigned", "unreviewed", 2}}));
  EXPECT_FALSE(db->is_autocommit()) << "the caller's transaction stays open";
}

TEST(IndexStats, EmptyIndexGivesZerosAndEmptyLists) {
  BuiltIndex idx;
  idx.build({});
  auto db = ProjectIndex::connect(idx.path);
  EXPECT_EQ(count(*db, kImageCountSql).value(), 0u);
  EXPECT_TRUE(grouped_string_counts(*db, kCountsBySplitSql).value().empty());
  // Classes come from their own table, so they are listed at zero even without a single image.
  EXPECT_EQ(class_counts(*db).value().size(), 3u);
}

TEST(IndexStats, RefusesParametersNullKeysAndNegativeCounts) {
  BuiltIndex idx;
  idx.build({image_at_path("a.jpg")});
  auto db = ProjectIndex::connect(idx.path);
  // An unbound ? is NULL in SQLite, so this query would quietly count 0 if it were allowed to run.
  auto with_param = count(*db, "SELECT COUNT(*) FROM images WHERE id = ?");
  ASSERT_FALSE(with_param);
  EXPECT_TRUE(with_param.error().to_string().starts_with("local project index failed: "));
  // The only image is in no review set, so its group key is NULL and has no text to report.
  EXPECT_FALSE(grouped_string_counts(*db, "SELECT review_set_id, COUNT(*) FROM images GROUP BY review_set_id"));
  EXPECT_FALSE(count(*db, "SELECT -1"));
  // A query without a row is an error and must not be taken for a count of 0.
  EXPECT_FALSE(count(*db, "SELECT 1 WHERE 0"));
}

}  // namespace
}  // namespace kestrova::project_store::index

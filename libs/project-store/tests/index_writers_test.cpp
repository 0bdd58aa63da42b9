/*
 * Runs each kind of write on a real index file and reads the result back with plain SQL. Every
 * case builds its own index through Corpus or BuiltIndex, calls a writer of ProjectIndex and then
 * looks at rows, revision and the edited mark in the metadata table. The revision tells readers
 * that something changed, so the tests fix which calls advance it. The edited mark is set by image
 * projections, while class and membership writes leave it at 0.
 */
#include <fmt/format.h>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "index_fixtures.hpp"

namespace kestrova::project_store::index {
namespace {

using testing::box_on;
using testing::BuiltIndex;
using testing::image_at_path;

// All three boxes lie on the first image and the second has none. Members are initialised in the
// order they are declared, so on_a has to stay below a, whose record it uses.
struct Corpus : BuiltIndex {
  domain::ImageRecord a = image_at_path("a.jpg");
  domain::ImageRecord b = image_at_path("b.jpg");
  std::vector<domain::Annotation> on_a = {box_on(a, 0), box_on(a, 1), box_on(a, 2)};
  Corpus() { build({a, b}, on_a); }
};

TEST(IndexWriters, FailedWriteLeavesEverythingAndTheRevisionUnchanged) {
  struct Case {
    const char* name;
    std::function<bool(Corpus&)> write;  // true when the write succeeded
  };
  const std::vector<Case> cases = {
      {"annotation of an image without a row",
       [](Corpus& c) {
         const auto ghost = image_at_path("ghost.jpg");
         // The first pair is valid and the second fails, as its annotation names an image that has
         // no row. The box on b must not stay behind, so the pairs succeed or fail together.
         std::vector<ImageProjection> pairs = {{c.b, {box_on(c.b, 0)}}, {c.a, {box_on(ghost, 1)}}};
         return ProjectIndex::update_images_projection(c.path, pairs).has_value();
       }},
      {"repeated annotation id",
       [](Corpus& c) {
         const auto dup = box_on(c.b, 0);
         // The id is repeated inside one image's list, so replacing that image's old rows first
         // does not avoid the clash.
         std::vector<ImageProjection> pairs = {{c.b, {dup, dup}}};
         return ProjectIndex::update_images_projection(c.path, pairs).has_value();
       }},
      {"revision beyond the database range",
       [](Corpus& c) {
         auto big = c.b;
         big.revision = std::numeric_limits<std::uint64_t>::max();
         // SQLite integers are signed 64-bit, so the largest unsigned value does not fit. The pair
         // before it would empty the first image's annotations; the count of 3 checked below shows
         // that this was undone.
         std::vector<ImageProjection> pairs = {{c.a, {}}, {big, {}}};
         return ProjectIndex::update_images_projection(c.path, pairs).has_value();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Corpus c;
    const auto revision = c.revision();
    EXPECT_FALSE(tc.write(c));
    EXPECT_EQ(c.revision(), revision);
    EXPECT_EQ(c.scalar("SELECT edited FROM metadata"), 0);
    EXPECT_EQ(c.scalar("SELECT annotation_count FROM images WHERE relative_path = 'a.jpg'"), 3);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM annotations"), 3);
  }
}

TEST(IndexWriters, ProjectionReplacesAnImagesRowsAndMarksTheIndexEdited) {
  Corpus c;
  auto edited = c.a;
  edited.workflow_status = domain::WorkflowStatus::Approved;
  edited.approved_at = platform::time::Timestamp{};  // the epoch: stored as 1
  edited.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry), domain::QcTag(domain::QcTag::Kind::Blurry),
                    domain::QcTag::other("dark")};
  const auto fresh = image_at_path("new.jpg");
  // The list in a pair is the full set for that image, not an addition: passing one of the three
  // boxes deletes the other two.
  std::vector<ImageProjection> pairs = {{edited, {c.on_a[1]}}, {fresh, {box_on(fresh, 0)}}};
  const auto before = c.revision();
  auto revision = ProjectIndex::update_images_projection(c.path, pairs);
  ASSERT_TRUE(revision) << revision.error().to_string();
  EXPECT_EQ(*revision, before + 1);
  EXPECT_EQ(c.scalar("SELECT edited FROM metadata"), 1);
  EXPECT_EQ(c.scalar("SELECT annotation_count FROM images WHERE relative_path = 'a.jpg'"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM annotations WHERE image_id = (SELECT id FROM images WHERE relative_path = 'a.jpg')"), 1);
  EXPECT_EQ(c.scalar("SELECT approved_at FROM images WHERE relative_path = 'a.jpg'"), 1);
  // Three tags were given, but the repeated one is stored once.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM image_qc_tags"), 2);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM image_qc_tags WHERE tag = 'other:dark'"), 1);
  // An image without a row is inserted, and it starts outside every review set.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM images WHERE relative_path = 'new.jpg' AND review_set_id IS NULL"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM images"), 3);

  // An empty list still advances the revision.
  EXPECT_EQ(ProjectIndex::update_images_projection(c.path, {}).value(), before + 2);
}

// Every row of the file as text, table by table in key order, and the integrity check's word
// (which also checks each index against its table).
std::vector<std::string> rows_of(const std::filesystem::path& path) {
  auto db = ProjectIndex::connect(path);
  EXPECT_TRUE(db.has_value());
  std::vector<std::string> out;
  // The metadata table is left out because the files compared differ there: an update advances the
  // revision and sets the edited mark, while a fresh build does not. Sorting by key is needed
  // since the order in which rows were written may differ too.
  for (std::string_view sql :
       {"SELECT id, relative_path, width, height, workflow_status, split, revision, annotation_count, content_hash, "
        "approved_at, review_set_id, record_json FROM images ORDER BY id",
        "SELECT image_id, tag FROM image_qc_tags ORDER BY image_id, tag",
        "SELECT id, image_id, class_id, revision, record_json FROM annotations ORDER BY id", "PRAGMA integrity_check"}) {
    auto st = db->prepare(sql);
    EXPECT_TRUE(st.has_value());
    while (st->step().value_or(false)) {
      std::string row;
      for (int i = 0; i < st->column_count(); ++i) {
        const auto type = st->column_type(i);
        // Text is put in quotes and integers are not, so the text '1' does not pass for the number
        // 1, nor the text 'NULL' for a missing value.
        row += type == sqlite::ColumnType::Null      ? "NULL"
               : type == sqlite::ColumnType::Integer ? std::to_string(st->column_i64(i).value_or(-1))
                                                     : "'" + std::string(st->column_text(i).value_or("?")) + "'";
        row += "|";
      }
      out.push_back(std::move(row));
    }
  }
  return out;
}

// However little of an image changed, the file afterwards holds exactly the rows that a build
// from the same records holds.
TEST(IndexWriters, ProjectionLeavesTheRowsAFreshBuildWouldHold) {
  using Edit = std::function<void(domain::ImageRecord&, std::vector<domain::Annotation>&)>;
  struct Case {
    const char* name;
    // Changes the record and its annotation list in place. The same changed values then go to the
    // update and to the fresh build.
    Edit edit;
  };
  // Most cases touch one kind of data, so a writer that skips unchanged parts is caught when it
  // skips too much. Removing one box and adding another keeps the count at 3 while the ids change,
  // so comparing counts would miss it. Another order of the list must change no row.
  const std::vector<Case> cases = {
      {"nothing", [](auto&, auto&) {}},
      {"review status and approval",
       [](auto& r, auto&) {
         r.workflow_status = domain::WorkflowStatus::Approved;
         r.approved_at = platform::time::Timestamp(std::chrono::milliseconds(1'700'000'000'000));
         ++r.revision;
       }},
      {"tags added", [](auto& r, auto&) { r.qc_tags = {domain::QcTag(domain::QcTag::Kind::Blurry), domain::QcTag::other("x")}; }},
      {"tags emptied", [](auto& r, auto&) { r.qc_tags.clear(); }},
      {"path, size and hash",
       [](auto& r, auto&) {
         r.relative_path = "z/moved.jpg";
         r.width = 10;
         r.content_hash = "abc";
       }},
      {"hash removed", [](auto& r, auto&) { r.content_hash.reset(); }},
      {"one annotation's geometry", [](auto&, auto& a) { a[1].geometry = domain::geometry::Box{5.0, 6.0, 7.0, 8.0}; }},
      {"one annotation's class and revision",
       [](auto&, auto& a) {
         a[0].class_id = 2;
         a[0].revision = 7;
       }},
      {"one removed, one added",
       [](auto& r, auto& a) {
         // Removes the middle box, so both the rows before and after it have to survive.
         a.erase(a.begin() + 1);
         a.push_back(box_on(r, 1));
       }},
      {"all removed", [](auto&, auto& a) { a.clear(); }},
      {"listed in another order", [](auto&, auto& a) { std::swap(a[0], a[2]); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BuiltIndex c;
    auto a = image_at_path("a.jpg");
    const auto b = image_at_path("b.jpg");
    // The image starts with a tag and a hash, so the cases that take these away have something to
    // remove.
    a.qc_tags = {domain::QcTag(domain::QcTag::Kind::Duplicate)};
    a.content_hash = "0123";
    std::vector<domain::Annotation> on_a = {box_on(a, 0), box_on(a, 1), box_on(a, 2)};
    c.build({a, b}, on_a);
    tc.edit(a, on_a);
    const std::vector<ImageProjection> pairs = {{a, on_a}, {b, {}}};
    const auto before = c.revision();
    ASSERT_TRUE(ProjectIndex::update_images_projection(c.path, pairs));
    // Advances even in the case that changes nothing: a projection always counts as a write.
    EXPECT_EQ(c.revision(), before + 1);
    // Built from the same record objects, ids included. New records would have other ids, and the
    // rows could not be compared as text.
    BuiltIndex fresh;
    fresh.build({a, b}, on_a);
    EXPECT_EQ(rows_of(c.path), rows_of(fresh.path));
    EXPECT_EQ(c.scalar("SELECT edited FROM metadata"), 1);
  }
}

TEST(IndexWriters, ProjectionKeepsTheImagesReviewSet) {
  Corpus c;
  const auto set = domain::ReviewSetId::generate();
  ASSERT_TRUE(ProjectIndex::set_review_set_membership(c.path, {{c.a.id, set}}));
  // The pair carries an image and its annotations but no review set, so rewriting the row must
  // leave that column as the earlier call set it.
  std::vector<ImageProjection> pairs = {{c.a, {}}};
  ASSERT_TRUE(ProjectIndex::update_images_projection(c.path, pairs));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM images WHERE review_set_id IS NOT NULL"), 1);
}

TEST(IndexWriters, ClassColourChangesOneRowAndAlwaysAdvances) {
  Corpus c;
  const auto before = c.revision();
  ASSERT_TRUE(ProjectIndex::update_class_color(c.path, 1, "#123456"));
  // There is no class 99. The call succeeds, changes no row and adds none, and still advances the
  // revision, which is why two calls give plus 2.
  ASSERT_TRUE(ProjectIndex::update_class_color(c.path, 99, "#FFFFFF"));
  EXPECT_EQ(c.revision(), before + 2);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM classes WHERE color = '#123456' AND id = 1"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM classes"), 3);
  EXPECT_EQ(c.scalar("SELECT edited FROM metadata"), 0);
}

TEST(IndexWriters, AddedClassesTakeRowsOfTheirOwnAndKeepTheRowsThere) {
  Corpus c;
  const auto before = c.revision();
  // Class 1 is already there and keeps its old name and colour; only class 7 is new, so three rows
  // become four.
  const std::vector<domain::ClassDef> classes = {{1, "renamed", "#000000"}, {7, "added", "#ABCDEF"}};
  ASSERT_TRUE(ProjectIndex::add_classes(c.path, classes));
  EXPECT_EQ(c.revision(), before + 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM classes"), 4);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM classes WHERE id = 7 AND name = 'added' AND color = '#ABCDEF'"), 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM classes WHERE id = 1 AND name = 'renamed'"), 0);
  ASSERT_TRUE(ProjectIndex::add_classes(c.path, classes));
  EXPECT_EQ(c.revision(), before + 1) << "nothing added, nothing advances";
  EXPECT_EQ(c.scalar("SELECT edited FROM metadata"), 0);
}

TEST(IndexWriters, MembershipAdvancesOnlyWhenARowChanges) {
  Corpus c;
  const auto set = domain::ReviewSetId::generate();
  // The second id has no row in the index. It is passed over without an error and without adding
  // an image.
  const review_sets::MembershipMap map = {{c.a.id, set}, {domain::ImageId::generate(), set}};
  const auto start = c.revision();
  const auto first = ProjectIndex::set_review_set_membership(c.path, map);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, start + 1);
  // The same map again changes no row, so the revision already reached is returned.
  EXPECT_EQ(ProjectIndex::set_review_set_membership(c.path, map).value(), *first);
  // Out of every set: back to NULL.
  EXPECT_EQ(ProjectIndex::set_review_set_membership(c.path, {}).value(), *first + 1);
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM images WHERE review_set_id IS NOT NULL"), 0);
  EXPECT_EQ(ProjectIndex::set_review_set_membership(c.path, {}).value(), *first + 1);
  EXPECT_EQ(c.scalar("SELECT edited FROM metadata"), 0);
}

// A change of many rows rebuilds the review-set index, one of a few moves its entries: either
// way the rows, the index's definition and what a lookup through it finds are the same.
TEST(IndexWriters, MembershipOfFewOrManyRowsLeavesTheReviewSetIndexWhole) {
  BuiltIndex c;
  std::vector<domain::ImageRecord> images;
  for (int i = 0; i < 40; ++i) images.push_back(image_at_path(fmt::format("img{:02}.jpg", i)));
  c.build(images);
  // Reads the statement stored in the database's schema. An index that was dropped and created
  // again with other text would be noticed here, even if lookups still worked.
  auto index_sql = [&] {
    auto db = ProjectIndex::connect(c.path);
    auto st = db->prepare("SELECT sql FROM sqlite_schema WHERE name = 'images_review_set_keyset'");
    EXPECT_TRUE(st && st->step().value_or(false));
    return std::string(st->column_text(0).value_or(""));
  };
  const std::string definition = index_sql();
  ASSERT_FALSE(definition.empty());
  const auto x = domain::ReviewSetId::generate();
  const auto y = domain::ReviewSetId::generate();
  struct Step {
    const char* name;
    std::vector<ReviewSetMember> members;
    std::int64_t in_x, in_y;
  };
  // The steps run on one file, each starting from the membership the last one left, so 40, 2 and
  // 40 rows change. In the second step x keeps 40 - 2 = 38. The empty list of the last step takes
  // every image out of its set, because a list describes the whole membership.
  std::vector<Step> steps = {{"every image into x", {}, 40, 0}, {"two of them to y", {}, 38, 2}, {"none", {}, 0, 0}};
  for (const auto& image : images) steps[0].members.push_back({image.id, x});
  steps[1].members = steps[0].members;
  // Changed in place, so image 3 is listed once, under y only. Image 7 is the one that appears
  // twice.
  steps[1].members[3].set = y;
  steps[1].members.push_back({images[7].id, y});  // listed twice: the later entry wins
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(ProjectIndex::set_review_set_members(c.path, step.members));
    EXPECT_EQ(index_sql(), definition);
    // The check returns a single row 'ok' for an intact file, so any other row is a problem found.
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"), 0);
    for (auto [set, expected] : {std::pair{x, step.in_x}, std::pair{y, step.in_y}}) {
      // INDEXED BY makes SQLite use this index or refuse the query, and NOT INDEXED below reads
      // the table itself. An entry missing from the index, or left over in it, would make the two
      // counts differ.
      EXPECT_EQ(c.scalar(fmt::format("SELECT COUNT(*) FROM images INDEXED BY images_review_set_keyset WHERE "
                                     "review_set_id = '{}'",
                                     set.to_string())),
                expected);
      EXPECT_EQ(c.scalar(fmt::format("SELECT COUNT(*) FROM images NOT INDEXED WHERE review_set_id = '{}'",
                                     set.to_string())),
                expected);
    }
  }
}

TEST(IndexWriters, WritesToAMissingIndexFail) {
  testing::TempDir dir;
  const auto path = dir / "missing.sqlite";
  auto r = ProjectIndex::set_review_set_membership(path, {});
  ASSERT_FALSE(r);
  // The message speaks of a table, not of a file: the connection was opened, and the write failed
  // at its first use of images.
  EXPECT_EQ(r.error().to_string(), "local project index failed: no such table: images");
  // Asked after the failed write, which must not have left a usable index at the path.
  EXPECT_FALSE(ProjectIndex::projection_revision(path).has_value());
}

}  // namespace
}  // namespace kestrova::project_store::index

/*
 * Checks the review sets file and the operations that edit the sets in memory. A write names the
 * revision it started from and succeeds only if the file is still at that revision, after which
 * the file is one higher, so two editors cannot overwrite each other unseen. A missing, unparsable
 * or newer file reads as the empty value, whereas one that cannot be read as text is an error. The
 * last tests cover the rules that names are unique and that an image belongs to one set at most,
 * which the editing functions keep by moving images.
 */
#include "kestrova/project_store/review_sets.hpp"

#include <gtest/gtest.h>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::review_sets {
namespace {

namespace fs = std::filesystem;
using domain::ImageId;
using domain::ReviewSetId;
using domain::UserId;
using testing::TempDir;

// One user for the whole run; the tests need a valid id and not a particular one.
const UserId kUser = UserId::generate();

// Gives a new id on each call, so two sets with equal names are still different sets. The name is
// kept as given, blank or padded, because several tests need one that validation refuses.
ReviewSet set_named(std::string name, std::vector<ImageId> images = {}) {
  ReviewSet s;
  s.id = ReviewSetId::generate();
  s.name = std::move(name);
  s.image_ids = std::move(images);
  s.created_at = platform::time::now();
  s.created_by = kUser;
  return s;
}

std::vector<ImageId> ids(int n) {
  std::vector<ImageId> out;
  for (int i = 0; i < n; ++i) out.push_back(ImageId::generate());
  return out;
}

TEST(ReviewSetFile, MissingFileReadsEmptyAndFirstWriteIsRevisionOne) {
  TempDir root;
  EXPECT_EQ(read_review_sets(root.path()).value(), ReviewSets::empty());
  // A missing file counts as revision 0, so a first write has to start from 0.
  auto written = write_review_sets(root.path(), {set_named("A")}, 0);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(written->revision, 1u);
  EXPECT_EQ(read_review_sets(root.path()).value(), *written);
}

TEST(ReviewSetFile, StaleWriteGivesTheExactTextAndLeavesTheFileByteIdentical) {
  TempDir root;
  // Each write starts from the revision the one before it left, 0 to 3, so the file ends at 4.
  for (std::uint64_t r = 0; r < 4; ++r) ASSERT_TRUE(write_review_sets(root.path(), {set_named("A")}, r));
  const std::string before = testing::read_bytes(review_sets_path(root.path()));
  auto stale = write_review_sets(root.path(), {set_named("B")}, 3);
  ASSERT_FALSE(stale);
  // The error carries the revision the writer started from, then the one found in the file.
  EXPECT_EQ(stale.error(), ReviewSetError(ReviewSetError::StaleRevision{3, 4}));
  EXPECT_EQ(stale.error().code(), "reviewSets.stale_revision");
  EXPECT_EQ(stale.error().to_string(),
            "the review sets changed on another machine while you were editing them (you started from revision 3, "
            "the file is now at 4); reload and split again");
  EXPECT_EQ(testing::read_bytes(review_sets_path(root.path())), before);
}

TEST(ReviewSetFile, ValidationComesBeforeTheRevisionCheck) {
  TempDir root;
  ASSERT_TRUE(write_review_sets(root.path(), {set_named("A")}, 0));
  // Wrong in two ways: the name is blank, and the file is at revision 1, not 7. The message shows
  // which is checked first.
  auto r = write_review_sets(root.path(), {set_named("   ")}, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "a review set needs a name");
}

TEST(ReviewSetFile, UnreadableFileIsAnErrorNotAnEmptyProject) {
  TempDir root;
  fs::create_directories(review_sets_path(root.path()));  // a folder where the file should be
  auto read = read_review_sets(root.path());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().to_string().starts_with("failed to read ")) << read.error().to_string();
  // Revision 0 would fit a missing file, so if the failed read were taken as empty, this write
  // would go ahead.
  auto write = write_review_sets(root.path(), {set_named("A")}, 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code(), "reviewSets.write_failed");
  EXPECT_TRUE(fs::is_directory(review_sets_path(root.path())));
}

TEST(ReviewSetFile, NonUtf8FileIsAReadError) {
  TempDir root;
  // Broken JSON reads as empty with a warning, but a byte that is not UTF-8 is a failure to read.
  testing::write_bytes(review_sets_path(root.path()), "{\"schemaVersion\":1,\xff}");
  EXPECT_FALSE(read_review_sets(root.path()).has_value());
}

TEST(ReviewSetFile, UnparsableOrNewerFilesReadEmptyWithTheirWarning) {
  // A complete, valid set, so that a case built from it can fail only because of what is added.
  const std::string set_json =
      R"({"id":"rset_01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"A","imageIds":[],"createdAt":"2025-01-01T00:00:00Z","createdBy":"usr_01ARZ3NDEKTSV4RRFFQ69G5FAV"})";
  struct Case {
    std::string text;
    std::string_view warning;
  };
  // In order: no text at all, a trailing comma, a set without createdBy, an assignee that is an
  // empty string, and a newer version. For the assignee, the set's closing brace is cut off, the
  // member added and everything closed again; a null assignee, by contrast, is accepted in the
  // next test.
  const std::vector<Case> cases = {
      {"", kParseWarning},
      {R"({"schemaVersion":1,"revision":2,"sets":[],})", kParseWarning},
      {R"({"schemaVersion":1,"revision":2,"sets":[{"id":"rset_01ARZ3NDEKTSV4RRFFQ69G5FAV","name":"A","imageIds":[],"createdAt":"2025-01-01T00:00:00Z"}]})",
       kParseWarning},
      {R"({"schemaVersion":1,"revision":2,"sets":[)" + set_json.substr(0, set_json.size() - 1) +
           R"(,"assignee":""}]})",
       kParseWarning},
      {R"({"schemaVersion":2,"revision":9,"sets":[]})", kNewerVersionWarning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir root;
    testing::write_bytes(review_sets_path(root.path()), c.text);
    platform::log::ScopedCapture capture;
    EXPECT_EQ(read_review_sets(root.path()).value(), ReviewSets::empty());
    // Exactly one warning, of the expected kind.
    EXPECT_EQ(capture.sink().find(c.warning).size(), 1u);
  }
}

TEST(ReviewSetFile, ReadsOffsetsNullsAndUnknownKeysAndWritesThemBackCanonically) {
  TempDir root;
  // Keys out of order, unknown members at both levels, a null assignee, a time with an offset and
  // version 0, all of which the reader accepts.
  testing::write_bytes(review_sets_path(root.path()),
                       R"({"sets":[{"createdBy":"usr_01ARZ3NDEKTSV4RRFFQ69G5FAV","extra":{"x":1},"id":"rset_01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
                       R"("name":" A ","assignee":null,"assigneeName":"Kim","imageIds":[],"createdAt":"2025-01-01T02:00:00+02:00"}],)"
                       R"("revision":5,"schemaVersion":0,"future":true})");
  auto read = read_review_sets(root.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->schema_version, 0u);
  ASSERT_EQ(read->sets.size(), 1u);
  // The spaces in the name survive reading and writing; it is create_custom_set() that trims.
  EXPECT_EQ(read->sets[0].name, " A ");
  EXPECT_FALSE(read->sets[0].assignee);
  auto written = write_review_sets(root.path(), read->sets, 5);
  ASSERT_TRUE(written);
  // Revision 5 becomes 6 and version 0 becomes 1. The unknown members and the null assignee are
  // gone, and 02:00 at +02:00 is written as 00:00 UTC.
  EXPECT_EQ(testing::read_bytes(review_sets_path(root.path())),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"revision\": 6,\n"
            "  \"sets\": [\n"
            "    {\n"
            "      \"id\": \"rset_01ARZ3NDEKTSV4RRFFQ69G5FAV\",\n"
            "      \"name\": \" A \",\n"
            "      \"assigneeName\": \"Kim\",\n"
            "      \"imageIds\": [],\n"
            "      \"createdAt\": \"2025-01-01T00:00:00Z\",\n"
            "      \"createdBy\": \"usr_01ARZ3NDEKTSV4RRFFQ69G5FAV\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// A file as large as the reader takes is written; one a byte larger is refused, and the sets on
// disk stay as they were.
TEST(ReviewSetFile, AFileLargerThanTheReaderTakesIsNeverWritten) {
  TempDir dir;
  ReviewSets sets = ReviewSets::empty();
  // The assignee name is present but empty, so its key and quotes are already counted in `bare`
  // and each added 'n' costs one byte.
  sets.sets.push_back(ReviewSet{domain::ReviewSetId::generate(), "A", std::nullopt, std::string(), {},
                                platform::time::Timestamp{}, domain::UserId::generate()});
  const std::size_t bare = platform::json::to_pretty(sets).size();
  sets.sets[0].assignee_name = std::string(kMaxFileBytes - bare, 'n');
  // write_file() stores the value as it is, revision included, which is why the copy read back can
  // equal `sets`.
  ASSERT_TRUE(write_file(dir.path(), sets));
  auto back = read_review_sets(dir.path());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sets);

  sets.sets[0].assignee_name->push_back('n');
  // The write takes the revision from 0 to 1, which is still one digit, so the added 'n' is what
  // goes over the limit.
  auto refused = write_review_sets(dir.path(), sets.sets, back->revision);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "failed to write " + review_sets_path(dir.path()).string() +
                                             ": it would be larger than 64 MiB, more than is ever read back");
  EXPECT_EQ(read_review_sets(dir.path()).value(), *back);
}

TEST(ReviewSetValidate, NamesAndImages) {
  const auto shared = ids(1);
  struct Case {
    const char* name;
    std::vector<ReviewSet> sets;
    std::optional<ReviewSetError> error;
  };
  // A no-break space counts as blank. Names are compared after trimming and without regard to
  // case, also beyond ASCII, and the error quotes the later name trimmed: " batch a " is reported
  // as "batch a".
  const std::vector<Case> cases = {
      {"fine", {set_named("A", ids(2)), set_named("B", ids(1))}, std::nullopt},
      {"blank", {set_named(" \t\u00a0")}, ReviewSetError::EmptyName{}},
      {"duplicate after trim and case", {set_named("Batch A"), set_named(" batch a ")},
       ReviewSetError::DuplicateName{"batch a"}},
      {"unicode case", {set_named("ÉTÉ"), set_named("été")}, ReviewSetError::DuplicateName{"été"}},
      {"image twice in one set", {set_named("A", {shared[0], shared[0]})}, ReviewSetError::OverlappingImage{}},
      {"image in two sets", {set_named("A", shared), set_named("B", shared)}, ReviewSetError::OverlappingImage{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate(c.sets);
    // No expected error means that the sets must pass.
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
  EXPECT_EQ(ReviewSetError(ReviewSetError::DuplicateName{"batch a"}).to_string(),
            "there is already a review set called \"batch a\"");
  EXPECT_EQ(ReviewSetError(ReviewSetError::OverlappingImage{}).to_string(),
            "an image cannot be in two review sets at once");
}

TEST(ReviewSetMembership, LastSetListingAnImageWins) {
  const auto img = ids(3);
  ReviewSets sets;
  // The first image is in A and in C, an overlap that validate() refuses but membership() has to
  // settle.
  sets.sets = {set_named("A", {img[0], img[1]}), set_named("B", {img[2]}), set_named("C", {img[0]})};
  const MembershipMap m = sets.membership();
  // Four listings, three distinct images.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(img[0]), sets.sets[2].id);
  EXPECT_EQ(m.at(img[1]), sets.sets[0].id);
  EXPECT_EQ(m.at(img[2]), sets.sets[1].id);
}

TEST(ReviewSetOperations, CreateCustomSetTrimsChecksNamesAndMovesImages) {
  const auto img = ids(4);
  std::vector<ReviewSet> sets = {set_named("Night shots", {img[0], img[1]}), set_named("B", {img[2]})};
  for (const char* dup : {"night SHOTS", "Night shots "}) {
    auto r = create_custom_set(sets, dup, std::nullopt, std::nullopt, {}, kUser);
    ASSERT_FALSE(r);
    // The name is quoted as it was given, with the trailing space of "Night shots ", whereas
    // validate() quotes it trimmed.
    EXPECT_EQ(r.error(), ReviewSetError(ReviewSetError::DuplicateName{dup}));
  }
  EXPECT_EQ(create_custom_set(sets, "  ", std::nullopt, std::nullopt, {}, kUser).error(),
            ReviewSetError(ReviewSetError::EmptyName{}));
  // The second image leaves "Night shots" and the third leaves "B", since an image may be in one
  // set only.
  auto made = create_custom_set(sets, "  Day  ", kUser, std::string("Kim"), {img[1], img[2]}, kUser);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "Day");
  // Two sets before and one made: the refused calls above added nothing.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].image_ids, std::vector{img[0]});
  // A set that loses its last image stays in the list, empty.
  EXPECT_TRUE(sets[1].image_ids.empty());
  EXPECT_EQ(sets[2], *made);
  EXPECT_EQ(made->image_ids, (std::vector{img[1], img[2]}));
}

TEST(ReviewSetOperations, AddImagesMovesThemIntoTheTargetOnce) {
  const auto img = ids(4);
  std::vector<ReviewSet> sets = {set_named("A", {img[0], img[1]}), set_named("B", {img[2]})};
  // The target holds images 0 and 1 and is given 2, 1, 2, 3. Image 2 is appended and taken out of
  // B, 1 keeps its place, the second 2 is ignored and 3 is appended, which gives 0, 1, 2, 3.
  ASSERT_TRUE(add_images_to_set(sets, sets[0].id, {img[2], img[1], img[2], img[3]}));
  EXPECT_EQ(sets[0].image_ids, (std::vector{img[0], img[1], img[2], img[3]}));
  EXPECT_TRUE(sets[1].image_ids.empty());
  const auto missing = ReviewSetId::generate();
  // An unknown set is an error even when there are no images to add.
  auto r = add_images_to_set(sets, missing, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "review set " + missing.to_string() + " not found");
  EXPECT_EQ(r.error().code(), "reviewSets.not_found");
}

}  // namespace
}  // namespace kestrova::project_store::review_sets

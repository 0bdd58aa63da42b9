/*
 * Checks how an image id is turned into a copy of its record together with the project id and the
 * full path of the image file. The fixture starts with no project open, and `open` puts one with
 * chosen records into the shared state, so a test can look at the answer before and after that
 * step. Paths are built from the project root, the images folder and the record's relative path,
 * and only the last of these is confined to the dataset.
 */
#include "commands/images/source_path.hpp"

#include <gtest/gtest.h>

#include "project/app_state.hpp"
#include "project/fixture.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::commands::images {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

class SourcePath : public ::testing::Test {
 protected:
  // Replaces whatever project the state holds, under its lock. The project id is kept so that a
  // test can compare it with the copied text.
  void open(std::vector<domain::ImageRecord> records, std::string images_path = "images") {
    auto file = testing::project_file();
    file.source.images_path = std::move(images_path);
    project_id = file.project_id;
    *state->open_project.lock_recover() = editing::OpenProject::with_review_sets(
        root.path(), file, std::move(records), {}, project_store::review_sets::ReviewSets::empty());
  }

  // Declared before `state`, which is built from this path; members are destroyed in reverse, so
  // the folder outlives the state.
  ScratchDir app_data, root;
  std::shared_ptr<state::AppState> state = testing::make_state(app_data.path());
  domain::ProjectId project_id;
};

TEST_F(SourcePath, JoinsRootImagesFolderAndRecordPath) {
  auto record = testing::image("train/a.jpg", 9);
  open({record});
  auto source = copy_image_source(*state, record.id.to_string());
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(source->path, root.path() / "images" / "train" / "a.jpg");
  EXPECT_EQ(source->project_text, project_id.to_string());
  EXPECT_EQ(source->image_text, record.id.to_string());
  EXPECT_EQ(source->record, record);
  // The copy does not hold the lock.
  EXPECT_TRUE(state->open_project.lock_recover()->has_value());
}

// Joining an absolute path onto another with std::filesystem gives the absolute path alone, so the
// project root does not appear in the expected result.
TEST_F(SourcePath, AnAbsoluteImagesFolderStaysAllowed) {
  ScratchDir elsewhere;
  auto record = testing::image("a.png");
  open({record}, elsewhere.path().string());
  auto source = copy_image_source(*state, record.id);
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(source->path, elsewhere.path() / "a.png");
}

TEST_F(SourcePath, RecordPathsThatLeaveTheDatasetAreRefused) {
  // Covers climbing out directly, after a harmless first folder (`a/../../b.jpg` reduces to
  // `../b.jpg`), and by absolute path. The backslash and drive-letter forms must be refused on
  // every platform, even where they are ordinary file names.
  const char* escaping[] = {"../../etc/passwd", "/etc/passwd", "a/../../b.jpg", "..", "a\\..\\..\\b.jpg", "C:/x.jpg"};
  // Two dots within a longer name are not a parent step; only a whole component equal to `..` is,
  // so a plain substring search would wrongly refuse these.
  const char* kept[] = {"a..b.jpg", "..a/b.jpg", "a/b../c.jpg", ".hidden.jpg"};
  std::vector<domain::ImageRecord> records;
  for (const char* p : escaping) records.push_back(testing::image(p));
  for (const char* p : kept) records.push_back(testing::image(p));
  open(records);
  // The escaping paths were added first, so indexes 0 to 5 must be refused and 6 to 9 accepted.
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto source = copy_image_source(*state, records[i].id);
    if (i < std::size(escaping)) {
      ASSERT_FALSE(source) << records[i].relative_path;
      EXPECT_EQ(source.error().code, kInvalidPathCode);
      EXPECT_EQ(source.error().message, "image path leaves the dataset folder: " + records[i].relative_path);
    } else {
      ASSERT_TRUE(source) << records[i].relative_path;
      EXPECT_EQ(source->path, root.path() / "images" / records[i].relative_path);
    }
  }
}

TEST_F(SourcePath, LookUpErrorsComeInOrder) {
  // A malformed id is refused before the lock, with no project open.
  auto bad = copy_image_source(*state, "img_0000000000000000000000000!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, kInvalidIdCode);
  EXPECT_EQ(bad.error().message, kInvalidIdMessage);
  // A well-formed id of another kind counts as a malformed image id, not as an image that was not
  // found.
  auto project_id_text = copy_image_source(*state, domain::ProjectId::generate().to_string());
  ASSERT_FALSE(project_id_text);
  EXPECT_EQ(project_id_text.error().code, kInvalidIdCode);

  // A valid id gets past parsing, so the absence of a project is what stops it. Once a project is
  // open, the same kind of id fails only at the record lookup.
  auto closed = copy_image_source(*state, domain::ImageId::generate());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, kNoProjectOpenCode);
  EXPECT_EQ(closed.error().message, kNoProjectOpenMessage);

  open({testing::image("a.jpg")});
  auto missing = copy_image_source(*state, domain::ImageId::generate());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kNotFoundCode);
  EXPECT_EQ(missing.error().message, kNotFoundMessage);
  EXPECT_NE(missing.error().correlation_id, closed.error().correlation_id);
}

}  // namespace
}  // namespace kestrova::desktop::commands::images

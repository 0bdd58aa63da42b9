/*
 * Runs project imports against real folders and compares what ends up on disk, in the returned
 * summary and in the open state. An import has two steps, prepare and commit; some tests call
 * `import_now` for the whole, others call the steps themselves so that they can alter the prepared
 * data or the folder in between. The first tests set up new projects, including refusals and a
 * failure halfway. The `Repair` tests start from an existing project file and look at what is
 * kept, replaced, backed up and pruned.
 */
#include "commands/project/commit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "project/fixture.hpp"
#include "project_commands/fixture.hpp"

namespace kestrova::desktop::commands::project {
namespace {

namespace fs = std::filesystem;
using testing::Dataset;
using testing::ProjectEnv;

// Sorted, because a folder is listed in no fixed order. A folder that cannot be read gives an
// empty list, as the error goes into `ec` instead of being thrown.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CapabilitiesFor, OneKindPerFormat) {
  using C = domain::Capability;
  // The last two rows show the fallback: names are compared with their case, so "YOLO_OBB" is
  // unknown and gets Box, as does an empty name.
  const std::pair<std::string_view, C> cases[] = {
      {"yolo_obb", C::OrientedBox},    {"yolo_pose", C::Keypoints},     {"yolo_segmentation", C::Polygon},
      {"coco_polygon", C::Polygon},    {"yolo_detection", C::Box},      {"coco_detection", C::Box},
      {"YOLO_OBB", C::Box},            {"", C::Box}};
  for (const auto& [format, kind] : cases) EXPECT_EQ(capabilities_for(format), std::vector<C>{kind}) << format;
}

TEST(CommitInitialize, Coco8BecomesAProjectWithTheLabelBoxesInPixels) {
  const fs::path shared = fs::path(kestrova::test_support::shared_dir()) / "datasets/coco8";
  if (!fs::exists(shared)) GTEST_SKIP() << "no shared datasets";
  ProjectEnv env;
  desktop::testing::ScratchDir work;
  // The import writes a project folder into the dataset, so it works on a copy and leaves the
  // shared data alone.
  fs::copy(shared, work / "coco8", fs::copy_options::recursive);
  const fs::path root = work / "coco8";
  InitializeProjectRequest r{root.string(), "yolo_detection", "images", "labels", std::nullopt, std::nullopt};
  auto summary = import_now(r, *env.state, ProjectImportMode::Initialize);
  ASSERT_TRUE(summary) << summary.error().message;
  const fs::path kestrova = root / ".kestrova";
  for (std::string_view folder : kProjectLayout) EXPECT_TRUE(fs::is_directory(kestrova / folder)) << folder;
  EXPECT_EQ(desktop::testing::read_text(kestrova / "project-settings.json"), "{\n  \"schemaVersion\": 1\n}");
  auto file = project_store::project::open_project(root);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->capabilities, std::vector<domain::Capability>{domain::Capability::Box});
  EXPECT_EQ((*file)->classes.size(), 76u);
  auto corpus = project_store::workspace::read_materialized(root);
  ASSERT_TRUE(corpus && *corpus);
  ASSERT_EQ((*corpus)->images.size(), 8u);
  ASSERT_EQ((*corpus)->annotations.size(), 30u);
  // Every box is a label line scaled to its image's size.
  std::size_t checked = 0;
  for (const auto& image : (*corpus)->images) {
    // Labels mirror the image tree: an image at x/1.jpg has its label at labels/x/1.txt.
    fs::path label = root / "labels" / image.relative_path;
    label.replace_extension(".txt");
    std::ifstream in(label);
    std::vector<domain::geometry::Box> want;
    for (std::string line; std::getline(in, line);) {
      std::istringstream row(line);
      int cls = 0;
      double cx = 0, cy = 0, w = 0, h = 0;
      // Blank lines and rows without five leading numbers are passed over.
      if (!(row >> cls >> cx >> cy >> w >> h)) continue;
      // A label gives the box's centre and size as fractions of the image, while the project
      // stores the top left corner in pixels. For cx 0.5 and w 0.2 on an image 640 wide, x is (0.5
      // - 0.1) * 640 = 256 and the width is 128.
      want.push_back({(cx - w / 2) * image.width, (cy - h / 2) * image.height, w * image.width, h * image.height});
    }
    std::vector<domain::geometry::Box> got;
    for (const auto& a : (*corpus)->annotations)
      if (a.image_id == image.id) got.push_back(*a.geometry.get_if<domain::geometry::Box>());
    // Must stop the test when the counts differ, since the loop below indexes both lists. Boxes
    // are compared by position, so the stored annotations have to keep the order of the label
    // lines.
    ASSERT_EQ(got.size(), want.size()) << image.relative_path;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].x, want[i].x, 1e-6);
      EXPECT_NEAR(got[i].y, want[i].y, 1e-6);
      EXPECT_NEAR(got[i].width, want[i].width, 1e-6);
      EXPECT_NEAR(got[i].height, want[i].height, 1e-6);
      ++checked;
    }
  }
  // Equal to the total above, so no annotation belongs to an image outside the list.
  EXPECT_EQ(checked, 30u);
  EXPECT_TRUE(env.project_open());
}

TEST(CommitInitialize, APartialProjectFolderIsCompletedAndAnAppearedProjectRefused) {
  ProjectEnv env;
  Dataset d;
  d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  // The folder already holds two things but no project file, so it does not count as a project
  // yet.
  d.file(".kestrova/changes/keep.txt", "kept");
  d.file(".kestrova/project-settings.json", R"({"schemaVersion": 1, "defaultBrushDiameter": 9})");
  auto prepared = prepare_project_import(ProjectEnv::request(d), *env.state, false);
  ASSERT_TRUE(prepared);
  // Committing consumes the prepared import, so a copy is taken first. It plays a second import
  // that was prepared while the folder was still free.
  auto twin = *prepared;
  ASSERT_TRUE(commit_prepared_project_import(std::move(*prepared), *env.state, ProjectImportMode::Initialize));
  EXPECT_EQ(desktop::testing::read_text(d.root() / ".kestrova/changes/keep.txt"), "kept");
  // Unlike the kept file, the settings are written anew: the brush diameter set above is gone.
  EXPECT_EQ(desktop::testing::read_text(d.root() / ".kestrova/project-settings.json"), "{\n  \"schemaVersion\": 1\n}");
  auto again = commit_prepared_project_import(std::move(twin), *env.state, ProjectImportMode::Initialize);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "project.already_initialized");
  EXPECT_EQ(again.error().message, "project became initialized before import completed");
}

// A class list so long that its project file would be larger than any open reads: the set-up is
// refused with that limit, rather than answering ok for a project that no open can read.
TEST(CommitInitialize, AProjectFileLargerThanAnOpenReadsIsRefused) {
  ProjectEnv env;
  Dataset d;
  d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  auto prepared = prepare_project_import(ProjectEnv::request(d), *env.state, false);
  ASSERT_TRUE(prepared);
  prepared->imported.classes.clear();
  // The list is swapped in after preparing, which spares a huge dataset on disk. 16 MiB is
  // 16,777,216 bytes, so 230,000 classes exceed it once each takes 73 bytes in the file.
  for (domain::ClassId id = 0; id < 230'000; ++id)
    prepared->imported.classes.push_back({id, "class number " + std::to_string(id), "#A1B2C3"});
  auto refused = commit_prepared_project_import(std::move(*prepared), *env.state, ProjectImportMode::Initialize);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::string(kInitializeFailed));
  EXPECT_EQ(refused.error().message, "failed to write " + project_store::project::project_file_path(d.root()).string() +
                                         ": it would be larger than 16 MiB, more than is ever read back");
  // The refusal must leave no project file behind, or the folder would count as set up and a
  // second try would be turned away.
  EXPECT_FALSE(project_store::project::is_initialized(d.root()));
  EXPECT_FALSE(env.project_open());
}

TEST(CommitInitialize, AFailedIndexBuildLeavesTheFilesAndNoOpenProject) {
  ProjectEnv env;
  Dataset d;
  d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
  // A plain file under this name keeps the folder of indexes from being made, so the index build
  // fails.
  desktop::testing::write_text(env.app_data / "indexes", "a file where the folder of indexes belongs");
  auto summary = import_now(ProjectEnv::request(d), *env.state, ProjectImportMode::Initialize);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code, "project.index_build_failed");
  EXPECT_FALSE(env.project_open());
  // The project's files are written before the index is built and stay when that fails, so the
  // folder counts as a project although none is open.
  EXPECT_TRUE(project_store::project::is_initialized(d.root()));
  auto corpus = project_store::workspace::read_materialized(d.root());
  ASSERT_TRUE(corpus && *corpus);
  EXPECT_EQ((*corpus)->images.size(), 1u);
}

// A project whose stored format, schema and capabilities are for poses, while the request made
// from the dataset is for detection. A repair therefore has to replace those fields, and the tests
// can tell them from the identity it must keep.
struct Repair : ::testing::Test {
  ProjectEnv env;
  Dataset d;
  fs::path backups() const { return d.root() / ".kestrova/backups"; }
  void SetUp() override {
    d.image("a.jpg", 20, 10, "0 0.5 0.5 0.2 0.2\n");
    auto file = desktop::testing::project_file();
    file.source.format = "yolo_pose";
    file.pose_schema = domain::PoseSchema{5, {"a", "b", "c", "d", "e"}, {}};
    file.capabilities = {domain::Capability::Keypoints};
    ASSERT_TRUE(project_store::project::write_project_file(d.root(), file));
    // Kept for comparing the id, creation time and creator after the repair. If the write above
    // fails, the test body does not run at all.
    original = file;
  }
  project_store::project::ProjectFile original;
};

TEST_F(Repair, KeepsTheIdentityBacksUpAndPrunesToThreeNewest) {
  const auto now = fs::file_time_type::clock::now();
  // Folder 0 is 10 hours old and folder 4 is 6 hours old. The repair adds a backup of its own, the
  // newest, so with three kept only folders 3 and 4 remain of these.
  for (int i = 0; i < 5; ++i) {
    const fs::path b = backups() / fmt::format("repair-2020010{}T000000.000Z", i);
    fs::create_directories(b);
    fs::last_write_time(b, now - std::chrono::hours(10 - i));
  }
  // By far the oldest, yet it must survive: pruning goes by names that begin with "repair-", and
  // this one does not.
  fs::create_directories(backups() / "before-repair-x");
  fs::last_write_time(backups() / "before-repair-x", now - std::chrono::hours(100));
  // Has the prefix but is not a folder, so it is neither counted nor removed.
  desktop::testing::write_text(backups() / "repair-x", "a file");
  // A link in place of an old record file is no file to back up.
  desktop::testing::write_text(d.root() / "secret.txt", "");
  fs::create_directories(d.root() / ".kestrova/workspace/materialized");
  fs::create_symlink(d.root() / "secret.txt", d.root() / ".kestrova/workspace/materialized/images.jsonl");
  desktop::testing::write_text(d.root() / ".kestrova/workspace/materialized/annotations.jsonl", "");

  auto summary = import_now(ProjectEnv::request(d), *env.state, ProjectImportMode::Repair);
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->project_id, original.project_id);
  EXPECT_EQ(summary->created_at, original.created_at);
  EXPECT_EQ(summary->created_by, original.created_by);
  auto names = names_in(backups());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "before-repair-x");
  EXPECT_EQ(names[1], "repair-20200103T000000.000Z");
  EXPECT_EQ(names[2], "repair-20200104T000000.000Z");
  // "repair-" is 7 characters and a stamp such as 20200103T000000.000Z is 20, which makes 27. The
  // new name sorts after the 2020 ones by its date, and before "repair-x" because digits come
  // before letters.
  EXPECT_TRUE(names[3].starts_with("repair-2") && names[3].ends_with("Z") && names[3].size() == 27u) << names[3];
  EXPECT_EQ(names[4], "repair-x");
  EXPECT_EQ(names_in(backups() / names[3]), (std::vector<std::string>{"project.json", "workspace"}));
  // images.jsonl was the link, so only the regular file beside it was copied.
  EXPECT_EQ(names_in(backups() / names[3] / "workspace/materialized"), std::vector<std::string>{"annotations.jsonl"});
  auto file = project_store::project::open_project(d.root());
  ASSERT_TRUE(file && *file);
  // These now follow the request: the pose schema is gone and Keypoints has become Box.
  EXPECT_EQ((*file)->capabilities, std::vector<domain::Capability>{domain::Capability::Box});
  EXPECT_FALSE((*file)->pose_schema);
  EXPECT_EQ((*file)->source.format, "yolo_detection");
}

TEST_F(Repair, PruningKeepsThreeAndPassesLinksOver) {
  for (int i = 0; i < 3; ++i) fs::create_directories(backups() / fmt::format("repair-{}", i));
  fs::create_directories(backups() / "repair-3");
  fs::create_directory_symlink(d.root() / "nowhere", backups() / "repair-link");  // a link is no backup
  prune_repair_backups(d.root());
  auto names = names_in(backups());
  // Three of the four folders plus the link. Which folder goes is left open, as they were made
  // almost at the same moment.
  EXPECT_EQ(names.size(), 4u);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "repair-link") != names.end());
}

TEST_F(Repair, RefusedWhenTheWorkspaceBecameNonEmpty) {
  auto prepared = prepare_project_import(ProjectEnv::request(d), *env.state, true);
  ASSERT_TRUE(prepared);
  // Put in place between the two steps, so preparing saw an empty workspace and only a second look
  // at commit can notice the file.
  d.file(".kestrova/workspace/masks/m/tile.bin", "x");
  auto result = commit_prepared_project_import(std::move(*prepared), *env.state, ProjectImportMode::Repair);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "project.repair_non_empty");
  EXPECT_EQ(result.error().message, "Repair refuses to overwrite a workspace that became non-empty.");
  // The refusal comes before the backup, so a refused repair leaves no backup folder behind.
  EXPECT_FALSE(fs::exists(backups()));
}

}  // namespace
}  // namespace kestrova::desktop::commands::project
